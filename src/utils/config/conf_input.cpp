/*
 * Reads configuration input and checks its YAML before a full parse. ReadConfInput turns each kind
 * of read failure into an InputError that tells a refused file from an unreadable one.
 * CheckYamlInput feeds the parser's events to a YamlGuard, which keeps running totals and a stack
 * of open collections instead of building a tree. The guard stops the parse by throwing a Refusal,
 * which becomes the returned error.
 */
#include "utils/config/conf_input.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "utils/tools/atomic_file.h"

namespace obv::config {
namespace {

// Meant for modes already known not to be regular; a regular file would come out as "special
// file".
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

std::unexpected<InputError> Unsafe(std::string text) {
  return std::unexpected(InputError{Error(std::move(text)), true});
}

std::unexpected<InputError> NotRegular(const std::string& path, mode_t mode) {
  return Unsafe(fmt::format("{} is not a regular file (a {})", path, FileKind(mode)));
}

// Takes the saved error number as a parameter, so calls made in between cannot change the reason
// shown.
std::unexpected<InputError> Unreadable(const char* op, const std::string& path, int err) {
  return std::unexpected(
      InputError{Error(fmt::format("{} {}: {}", op, path, std::strerror(err))), false});
}

std::string TooLarge(const std::string& path, uint64_t size) {
  return fmt::format("{} is {} bytes, more than the limit of {} bytes (16 MiB)", path, size,
                     kMaxConfInputBytes);
}

// A key as a refusal shows it: quoted, cut to 64 bytes.
std::string ShownKey(std::string_view key) {
  if (key.size() > 64) return fmt::format("\"{}...\"", key.substr(0, 64));
  return fmt::format("\"{}\"", key);
}

// Ends the parse with a refusal text.
struct Refusal {
  // Not derived from std::exception, so the library-error handlers in CheckYamlInput cannot catch
  // it by mistake.
  std::string text;
};

// Follows the events of one document: counts nodes and scalar bytes with every alias taking the
// size of the node it names, and checks each mapping's keys.
class YamlGuard final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  // The name arrives just before the event of the node that carries it and waits here until Define
  // takes it.
  void OnAnchor(const YAML::Mark&, const std::string& name) override { anchor_name_ = name; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Count(mark, 1, 0);
    if (anchor != 0) Define(anchor, {1, 0, false, false, {}});
    Complete(mark, nullptr);
  }

  // Adds the recorded size of the named node without walking it again. With "&a [x, y]" the list
  // and its two items make 3 nodes; "&b [*a, *a]" then counts 1 + 3 + 3 = 7, and each later *b
  // adds 7.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      Count(mark, 1, 0);
      Complete(mark, nullptr);
      return;
    }
    const Anchored& a = it->second;
    if (a.open) {
      throw Refusal{fmt::format("yaml: line {}: alias *{} is used inside the node it names{}",
                                mark.line + 1, a.name, Where())};
    }
    Count(mark, a.nodes, a.bytes);
    // Passing the scalar's text on lets an alias used as a key be compared with keys written out
    // in full.
    Complete(mark, a.scalar ? &a.text : nullptr);
  }

  // The tag is ignored, so a plain 1 and a quoted "1" in one mapping count as the same key.
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    Count(mark, 1, value.size());
    if (anchor != 0) Define(anchor, {1, value.size(), false, true, value});
    Complete(mark, &value);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, false);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, true);
  }
  void OnMapEnd() override { Close(); }

 private:
  // What an alias needs to know about its node. For a collection, the sizes stay 0 until Close
  // fills them in.
  struct Anchored {
    uint64_t nodes = 0, bytes = 0;
    bool open = false;    // the anchored node has not ended yet
    bool scalar = false;  // text is the anchored scalar
    std::string text;
    std::string name;
  };

  // One open collection. The totals saved at its start let Close work out its size by subtraction.
  struct Frame {
    bool map = false;
    YAML::anchor_t anchor = 0;
    uint64_t nodes_before = 0, bytes_before = 0;
    std::string path;    // keys and indexes from the document's root
    uint64_t items = 0;  // sequences: items so far; mappings: keys and values so far
    std::string key;     // mappings: the last key
    std::unordered_map<std::string, int> keys;  // mappings: key text to its line
  };

  std::string Where() const {
    if (frames_.empty() || frames_.back().path.empty()) return "";
    return " (in " + frames_.back().path + ")";
  }

  // Adds before comparing, so exactly 250,000 nodes pass and one more is refused. As this throws
  // at once, no recorded size exceeds a limit and the sums cannot overflow. Marks count lines from
  // 0, hence the + 1.
  void Count(const YAML::Mark& mark, uint64_t nodes, uint64_t bytes) {
    nodes_ += nodes;
    bytes_ += bytes;
    if (nodes_ > kMaxYamlNodes) {
      throw Refusal{fmt::format("yaml: line {}: more than {} nodes with the aliases expanded{}",
                                mark.line + 1, kMaxYamlNodes, Where())};
    }
    if (bytes_ > kMaxYamlScalarBytes) {
      throw Refusal{
          fmt::format("yaml: line {}: more than {} bytes of text with the aliases expanded{}",
                      mark.line + 1, kMaxYamlScalarBytes, Where())};
    }
  }

  void Define(YAML::anchor_t anchor, Anchored a) {
    // Alias events carry only the anchor's number, so the name is kept here for the message in
    // OnAlias.
    a.name = std::move(anchor_name_);
    anchor_name_.clear();
    anchors_[anchor] = std::move(a);
  }

  // The path of a node that starts in the current frame.
  std::string ChildPath() const {
    // In a sequence at "servers" with one finished item, the next gives "servers[1]"; a collection
    // under its key "tls" gives "servers[1].tls".
    if (frames_.empty()) return "";
    const Frame& f = frames_.back();
    const std::string prefix = f.path.empty() ? "" : f.path + ".";
    if (!f.map) return fmt::format("{}[{}]", f.path, f.items);
    if (f.items % 2 == 0) return prefix + "?";  // a collection as a key
    return prefix + f.key;
  }

  // A node of the current frame has ended; key is its text when it is a scalar.
  void Complete(const YAML::Mark& mark, const std::string* key) {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    // Keys and values alternate in a mapping, so an even count before the increment means a key
    // has just ended.
    const bool is_key = f.map && f.items % 2 == 0;
    ++f.items;
    if (!is_key) return;
    // Null and collection keys have no text to compare, so they skip the duplicate check and
    // appear as "?" in paths.
    if (key == nullptr) {
      f.key = "?";
      return;
    }
    // emplace leaves an existing entry alone, so on a duplicate it->second still holds the line of
    // the first key.
    const auto [it, fresh] = f.keys.emplace(*key, mark.line + 1);
    if (!fresh) {
      throw Refusal{fmt::format("yaml: line {}: key {} given twice{} (first at line {})",
                                mark.line + 1, ShownKey(*key),
                                f.path.empty() ? "" : " in " + f.path, it->second)};
    }
    f.key = *key;
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, bool map) {
    Frame f;
    f.map = map;
    f.anchor = anchor;
    // Saved before Count so that the collection's size includes its own node.
    f.nodes_before = nodes_;
    f.bytes_before = bytes_;
    // Must run before the push below, because it reads the parent from the top of the stack.
    f.path = ChildPath();
    Count(mark, 1, 0);
    // Marked open before any child arrives, which is how OnAlias notices an alias inside its own
    // node.
    if (anchor != 0) Define(anchor, {0, 0, true, false, {}});
    frames_.push_back(std::move(f));
  }

  void Close() {
    if (frames_.empty()) return;
    const YAML::anchor_t anchor = frames_.back().anchor;
    if (anchor != 0) {
      Anchored& a = anchors_[anchor];
      a.nodes = nodes_ - frames_.back().nodes_before;
      a.bytes = bytes_ - frames_.back().bytes_before;
      a.open = false;
    }
    // The pop comes first so that Complete counts this collection as an item of its parent. The
    // empty mark does no harm, since Complete uses the mark only when it has a key text.
    frames_.pop_back();
    Complete(YAML::Mark(), nullptr);
  }

  uint64_t nodes_ = 0, bytes_ = 0;
  std::string anchor_name_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::vector<Frame> frames_;
};

}  // namespace

std::expected<std::string, InputError> ReadConfInput(const std::string& path) {
  using Kind = tools::FileReadFailure::Kind;
  auto content = tools::ReadRegularFile(path, kMaxConfInputBytes);
  if (content) return std::move(*content);
  const tools::FileReadFailure& f = content.error();
  switch (f.kind) {
    case Kind::kOpen: {
      struct stat st {};
      // Opening some special files, such as a socket, fails outright, so the path is looked at
      // again to name the real reason. If that fails too, the original open error is reported.
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return NotRegular(path, st.st_mode);
      }
      return Unreadable("open", path, f.err);
    }
    case Kind::kStat:
      return Unreadable("stat", path, f.err);
    case Kind::kNotRegular:
      return NotRegular(path, f.mode);
    case Kind::kTooLarge:
      return Unsafe(TooLarge(path, f.size));
    case Kind::kRead:
      break;
  }
  return Unreadable("read", path, f.err);
}

// An empty text raises no events that could be refused and passes.
Status CheckYamlInput(std::string_view text) {
  std::istringstream in{std::string(text)};
  YamlGuard guard;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(guard);
  } catch (const Refusal& r) {
    return Error(r.text);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion is itself a YAML::Exception, so its handler has to come before the general
    // one, or nesting that is too deep would pass as text that is not YAML.
    return Error(fmt::format("yaml: {}", e.what()));
  } catch (const YAML::Exception&) {
    return std::nullopt;  // no YAML: the parse that follows says why
  } catch (const std::exception& e) {
    return Error(fmt::format("yaml: {}", e.what()));
  }
  return std::nullopt;
}

}  // namespace obv::config
