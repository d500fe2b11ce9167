/*
 * Checks that configuration input is refused when it is not a regular file, is too large, grows
 * too much through YAML aliases or repeats a key. The tests start with the two checks themselves,
 * ReadConfInput for files and CheckYamlInput for text, then go through the callers: the plain
 * reader, the profile loader and the full loader. Most are tables of inputs with a part of the
 * expected error, and generated documents sit just at or far beyond the limits. Files, FIFOs and
 * sockets are made in a temporary folder of each test.
 */
#include "utils/config/conf_input.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "support/test_app.h"
#include "utils/config/conf_loader.h"
#include "utils/config/conf_yaml.h"
#include "utils/config/deployment_profile.h"

namespace obv::config {
namespace {

// An empty part is found in any text, so rows that expect success have to be handled before this
// is asked.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An alias bomb: each level names the one before ten times.
std::string AliasBomb(int levels) {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= levels; ++i) {
    text += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 10; ++j) text += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    text += "]\n";
  }
  return text;
}

TEST(ConfInput, ReadsOnlyRegularFilesWithinTheLimit) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("ok.yml"), "serverconf: {port: 1}\n");
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.File("folder"));
  testing::WriteFile(dir.File("at_limit"), "");
  // Growing the empty file sets its size without writing 16 MiB from the test. This file and the
  // next differ by one byte, which pins the limit as inclusive.
  std::filesystem::resize_file(dir.File("at_limit"), kMaxConfInputBytes);
  testing::WriteFile(dir.File("over"), "");
  std::filesystem::resize_file(dir.File("over"), kMaxConfInputBytes + 1);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.File("sock");
  // Strictly less, because the copy below includes the terminating zero. A very long temporary
  // directory path fails here instead of overrunning sun_path.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // bind alone creates the socket's entry in the folder; nothing has to listen for the file type
  // to be seen.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  // The unsafe flag is compared only for rows that fail. A missing file is the one failure here
  // that is not unsafe: there is nothing harmful at the path, just nothing to read.
  const struct {
    std::string path;
    bool ok;
    bool unsafe;
    std::string error;  // expected in the error text
  } cases[] = {
      {dir.File("ok.yml"), true, false, ""},
      {dir.File("at_limit"), true, false, ""},
      {dir.File("missing"), false, false,
       "open " + dir.File("missing") + ": No such file or directory"},
      {dir.File("over"), false, true,
       dir.File("over") + " is 16777217 bytes, more than the limit of 16777216 bytes (16 MiB)"},
      {dir.File("fifo"), false, true, dir.File("fifo") + " is not a regular file (a FIFO)"},
      {dir.File("folder"), false, true, "is not a regular file (a directory)"},
      {"/dev/zero", false, true, "/dev/zero is not a regular file (a character device)"},
      {sock_path, false, true, sock_path + " is not a regular file (a socket)"},
  };
  for (const auto& c : cases) {
    // A plain open of a FIFO waits for a writer and /dev/zero has no end, so a reader that lingers
    // on either instead of looking at the file type first breaks the time bound.
    const auto started = std::chrono::steady_clock::now();
    auto read = ReadConfInput(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.path;
    ASSERT_EQ(read.has_value(), c.ok) << c.path;
    if (c.ok) continue;
    EXPECT_EQ(read.error().unsafe, c.unsafe) << c.path;
    EXPECT_TRUE(Has(read.error().error.text(), c.error)) << read.error().error.text();
  }
  EXPECT_EQ(*ReadConfInput(dir.File("ok.yml")), "serverconf: {port: 1}\n");
  // The size shows that a file at the limit is returned whole, not cut short.
  EXPECT_EQ(ReadConfInput(dir.File("at_limit"))->size(), kMaxConfInputBytes);
  ::close(sock);
}

// A document of exactly `nodes` nodes with its aliases expanded (at least 2,004): a list of
// 1,000 nodes named by alias as often as it fits, then scalars.
std::string NodesWithAliases(uint64_t nodes) {
  std::string text = "a: &a [";
  for (int i = 0; i < 999; ++i) text += i ? ",x" : "x";
  text += "]\nb: [";
  // The fixed part is 1 root + 2 keys + 1,000 for a (the list and its 999 scalars) + 1 for the
  // list b = 1004. The subtraction is unsigned, so a smaller argument would wrap to a huge count.
  // For 250,000 nodes, 248,996 are left: 248 aliases of 1,000 nodes and 996 scalars.
  uint64_t left = nodes - 1004;  // root, two keys, a and b
  for (bool first = true; left > 0; first = false) {
    text += first ? "" : ",";
    if (left >= 1000) {
      text += "*a";
      left -= 1000;
    } else {
      text += "y";
      left -= 1;
    }
  }
  return text + "]\n";
}

TEST(ConfInput, YamlOverALimitOrAmbiguousIsRefusedWithItsLine) {
  // The scalar is 1 MiB and is named 70 times more, about 71 MiB expanded against the limit of 64
  // MiB. The document has fewer than a hundred nodes, so the node limit cannot be what refuses it.
  std::string big_scalar(1 << 20, 'x');
  std::string text_bomb = "s: &s " + big_scalar + "\nl: [";
  for (int i = 0; i < 70; ++i) text_bomb += i ? ", *s" : "*s";
  text_bomb += "]\n";

  // The alias bomb has two rows because each row checks one part of the message, here the limit
  // and the line. Keys are compared by their resolved value within one mapping: quoted and plain
  // spellings collide, and so does an alias that stands for "port", while equal keys in separate
  // mappings do not. The index in products[1] counts from zero.
  const struct {
    std::string name;
    std::string yaml;
    std::string error;  // empty: passes
  } cases[] = {
      {"plain configuration", "serverconf: {port: 1}\nproducts: [{namespace: a}, {namespace: b}]\n",
       ""},
      {"aliases within the limits", "a: &a {x: 1}\nb: [*a, *a]\nc: *a\n", ""},
      {"same key in different mappings", "a: {k: 1}\nb: {k: 2}\nc: [{k: 1}, {k: 2}]\n", ""},
      {"no YAML: left to the parser", "serverconf: [", ""},
      {"nodes at the limit", NodesWithAliases(kMaxYamlNodes), ""},
      {"one node more", NodesWithAliases(kMaxYamlNodes + 1),
       "yaml: line 2: more than 250000 nodes with the aliases expanded (in b)"},
      {"alias bomb", AliasBomb(9), "more than 250000 nodes with the aliases expanded"},
      {"alias bomb names its line", AliasBomb(9), "yaml: line 6: "},
      {"text bomb", text_bomb, "more than 67108864 bytes of text with the aliases expanded"},
      {"alias inside its own node", "a: &a [1, *a]\n",
       "yaml: line 1: alias *a is used inside the node it names (in a)"},
      {"duplicate top-level key", "serverconf: {port: 1}\nproducts: []\nserverconf: {}\n",
       "yaml: line 3: key \"serverconf\" given twice (first at line 1)"},
      {"duplicate nested key", "serverconf:\n  port: 1\n  log_dir: x\n  port: 2\n",
       "yaml: line 4: key \"port\" given twice in serverconf (first at line 2)"},
      {"duplicate key in a list item",
       "products:\n  - namespace: a\n  - namespace: b\n    period: '60'\n    namespace: c\n",
       "yaml: line 5: key \"namespace\" given twice in products[1] (first at line 3)"},
      {"quoted and plain spelling of one key", "selfmon: {\"enabled\": true, enabled: false}\n",
       "key \"enabled\" given twice in selfmon"},
      {"duplicate key through an alias", "k: &k port\nserverconf: {port: 1, *k : 2}\n",
       "key \"port\" given twice in serverconf"},
      {"nesting past the parser's depth", std::string(5000, '[') + std::string(5000, ']'),
       "yaml: "},
  };
  for (const auto& c : cases) {
    // A Status with a value is a refusal. The text streamed into the first check is evaluated only
    // when that check fails, so an empty Status is not dereferenced.
    const Status refused = CheckYamlInput(c.yaml);
    if (c.error.empty()) {
      EXPECT_FALSE(refused.has_value()) << c.name << ": " << refused->text();
      continue;
    }
    ASSERT_TRUE(refused.has_value()) << c.name;
    EXPECT_TRUE(Has(refused->text(), c.error)) << c.name << ": " << refused->text();
  }
}

// The flag separates input refused by the checks from input that merely cannot be read or parsed.
// The broken and missing files fail too, but must leave it false.
TEST(ConfInput, PlainReaderTellsUnsafeInputFromUnreadableInput) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  testing::WriteFile(dir.File("dup.yml"), "serverconf: {port: 1}\nserverconf: {port: 2}\n");
  testing::WriteFile(dir.File("bomb.yml"), AliasBomb(9));
  testing::WriteFile(dir.File("broken.yml"), "serverconf: [");
  const struct {
    std::string path;
    bool unsafe;
    std::string error;
  } cases[] = {
      {dir.File("fifo"), true, "is not a regular file (a FIFO)"},
      {dir.File("dup.yml"), true, "key \"serverconf\" given twice"},
      {dir.File("bomb.yml"), true, "nodes with the aliases expanded"},
      {dir.File("broken.yml"), false, "yaml: "},
      {dir.File("missing.yml"), false, "LoadObvConfSimple read file fail, filename:"},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the row passes only if the loader really
    // writes the flag.
    bool unsafe = !c.unsafe;
    auto conf = LoadConfigSimple(c.path, true, &unsafe);
    ASSERT_FALSE(conf.has_value()) << c.path;
    EXPECT_EQ(unsafe, c.unsafe) << c.path;
    EXPECT_TRUE(Has(conf.error().text(), c.error)) << conf.error().text();
  }
  // Starts true to show that a successful load clears the flag as well. Here the second argument
  // is false because the first is the text itself, not a path.
  bool unsafe = true;
  EXPECT_TRUE(LoadConfigSimple("serverconf: {port: 1}\n", false, &unsafe).has_value());
  EXPECT_FALSE(unsafe);
}

TEST(ConfInput, ProfileAndItsCarrierTableAreCheckedAlike) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  testing::WriteFile(dir.File("dup.yml"), "default_region: a\ndefault_region: b\n");
  testing::WriteFile(dir.File("bomb.yml"), AliasBomb(9));
  // The table's name is relative, and the last row expects the error to name the FIFO in this
  // folder, so it is resolved against the profile's folder and not the working directory.
  testing::WriteFile(dir.File("csv_fifo.yml"), "edgx_isp_csv: fifo\n");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.File("fifo"), "is not a regular file (a FIFO)"},
      {"/dev/zero", "/dev/zero is not a regular file (a character device)"},
      {dir.File("dup.yml"), "profile: yaml: line 2: key \"default_region\" given twice"},
      {dir.File("bomb.yml"), "profile: yaml: line 6: more than 250000 nodes"},
      {dir.File("csv_fifo.yml"), dir.File("fifo") + " is not a regular file (a FIFO)"},
  };
  for (const auto& c : cases) {
    auto profile = LoadDeploymentProfile(c.path);
    ASSERT_FALSE(profile.has_value()) << c.path;
    EXPECT_TRUE(Has(profile.error().text(), c.error)) << profile.error().text();
  }
  EXPECT_TRUE(LoadDeploymentProfile("").has_value()) << "the built-in profile passes the checks";
}

TEST(ConfInput, FullLoaderDoesNotEchoAnUnsafeText) {
  testing::TestApp t;
  const std::string bomb = AliasBomb(9);
  ASSERT_FALSE(LoadObvConfContent(bomb, t.app(), t.profile()).has_value());
  // The logged line has the byte count where the input would stand, followed by the reason. "ERROR
  // " at the start is the level as Lines() rewrites it from its brackets.
  EXPECT_TRUE(t.Logged(fmt::format(
      "ERROR LoadObvConfContent unmarshal input:({} bytes refused), err:yaml: line 6: more than",
      bomb.size())));
}

}  // namespace
}  // namespace obv::config
