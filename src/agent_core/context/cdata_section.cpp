#include "agent_core/context/cdata_section.h"

namespace quorvel::agent_core {

std::string cdata_section(std::string_view text) {
  constexpr std::string_view kEnd = "]]>";
  std::string out = "<![CDATA[";
  out.reserve(out.size() + text.size() + kEnd.size());
  for (std::size_t at = text.find(kEnd); at != std::string_view::npos; at = text.find(kEnd)) {
    // The section ends between "]]" and ">", and a new one carries the ">" on.
    out.append(text.substr(0, at + 2));
    out.append("]]><![CDATA[");
    text.remove_prefix(at + 2);
  }
  out.append(text);
  out.append(kEnd);
  return out;
}

}  // namespace quorvel::agent_core
