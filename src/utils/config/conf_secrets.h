// Secret values of the configuration as log lines show it: the access key secret, the security
// token, the passwords (redis_passwd, the remote-write basic auth) and the password inside a
// URL (the proxies, the remote-write endpoint, redis_server) and the password hashes of
// web.basic_auth_users become the mask; an empty value stays empty.
// Stateless; any task.
#pragma once

#include <string>
#include <string_view>

#include "utils/config/obv_conf.h"
#include "utils/tools/url_mask.h"

namespace obv::config {

using tools::kSecretMask;

// The mask for a set value, empty for an empty one.
std::string MaskSecret(std::string_view value);

// "scheme://user:password@host..." with the password masked (utils/tools/url_mask.h).
using tools::MaskUrlPassword;

// The configuration with every secret masked.
ObvConf MaskSecrets(ObvConf conf);

// A configuration text with every secret masked, for a log line. A YAML text is masked on its
// parsed tree (by key name, at any depth) and written out again; a text that is not YAML has
// every such value masked from its key to the end of its line, over the more indented lines
// that continue it and through the closing quote of a quoted one.
std::string MaskConfSecrets(const std::string& text);

}  // namespace obv::config
