#include "report/hints_text.hpp"

namespace loadrun {

nlohmann::json hints_json(const std::vector<hint>& hints) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& h : hints) {
        nlohmann::json figures = nlohmann::json::object();
        for (const auto& figure : h.figures) {
            nlohmann::json one = {{"value", figure.value}};
            if (!figure.unit.empty()) one["unit"] = figure.unit;
            if (!figure.threshold.empty()) one["threshold"] = figure.threshold;
            figures[figure.name] = one;
        }
        list.push_back({{"id", h.id}, {"text", h.text}, {"figures", figures}});
    }
    return list;
}

std::string hints_text(const std::vector<hint>& hints) {
    if (hints.empty()) return {};
    std::string text = "hints\n";
    for (const auto& h : hints) text += "  - " + h.text + " [" + h.id + "]\n";
    return text;
}

}  // namespace loadrun
