// Text put into XML or HTML: the five characters with a meaning there (& < > " ') become
// entities, so the text can stand in element content and in quoted attribute values.
#pragma once

#include <string>
#include <string_view>

namespace obv::tools {

std::string EscapeMarkup(std::string_view text);

}  // namespace obv::tools
