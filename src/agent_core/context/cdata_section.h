#pragma once

#include <string>
#include <string_view>

namespace quorvel::agent_core {

// `text` as the CDATA content of an element the model reads: "<![CDATA[" text "]]>", with every
// "]]>" inside split across two sections ("]]]]><![CDATA[>"), so that outside text such as a
// command line cannot close the section and write markup of its own after it.
[[nodiscard]] std::string cdata_section(std::string_view text);

}  // namespace quorvel::agent_core
