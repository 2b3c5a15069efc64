#include "report/hints_text.hpp"

namespace loadrun {

std::string hints_text(const std::vector<hint>& hints, const std::string& note) {
    if (hints.empty()) return {};
    std::string text = note.empty() ? "hints\n" : "hints (" + note + ")\n";
    for (const auto& h : hints) text += "  - " + h.text + " [" + h.id + "]\n";
    return text;
}

}  // namespace loadrun
