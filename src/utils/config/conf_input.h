// Configuration input read safely: the configuration file, the deployment profile and the files
// the profile names must be regular files of bounded size, and their YAML must stay bounded
// with its aliases expanded and name no key twice in one mapping. Refusals name the reason and,
// where known, the line. Stateless; any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/tools/error.h"

namespace obv::config {

// Largest configuration input read (16 MiB).
inline constexpr std::size_t kMaxConfInputBytes = std::size_t{16} << 20;
// Nodes of a YAML document counted with every alias expanded where it is used. Ample for
// thousands of credentials and metrics; a document at the limit costs about 130 MB and 1.4 s
// to load (at 1,000,000 nodes: 470 MB and 5.3 s).
inline constexpr std::uint64_t kMaxYamlNodes = 250'000;
// Scalar text of a YAML document with every alias expanded.
inline constexpr std::uint64_t kMaxYamlScalarBytes = std::uint64_t{4} * kMaxConfInputBytes;

// How reading an input failed.
struct InputError {
  Error error;
  // true: the input is refused as unsafe (not a regular file, over a limit, a duplicate key);
  // false: it could not be opened or read.
  bool unsafe = false;
};

// The whole file at path. Opens without blocking (a FIFO or a device never holds the caller),
// refuses what is not a regular file or is larger than kMaxConfInputBytes before reading, and
// reads at most one byte more than the limit. Errors: "open PATH: REASON", "read PATH: REASON",
// or an unsafe "PATH is not a regular file (a KIND)", "PATH is N bytes, more than the limit of
// 16777216 bytes (16 MiB)".
std::expected<std::string, InputError> ReadConfInput(const std::string& path);

// Checks the first YAML document of text: at most kMaxYamlNodes nodes and kMaxYamlScalarBytes
// of scalar text with its aliases expanded, no alias inside the node it names, no key twice in
// one mapping, nesting within the parser's depth limit. The error names the line and the key
// path, e.g. "yaml: line 7: key \"port\" given twice in serverconf (first at line 3)". A text
// that is not YAML passes: the parse that follows reports it as before.
Status CheckYamlInput(std::string_view text);

}  // namespace obv::config
