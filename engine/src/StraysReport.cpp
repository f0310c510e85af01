#include "vorlent/engine/StraysReport.h"

#include <nlohmann/json.hpp>

namespace vorlent::StraysReport {

std::string json(const ScanEngine& engine) {
    const auto tierName = [](RiskTier tier) {
        switch (tier) {
            case RiskTier::easy:
                return "easy";
            case RiskTier::moderate:
                return "moderate";
            case RiskTier::high:
                return "high";
        }
        return "high";
    };
    nlohmann::json strays = nlohmann::json::array();
    const auto& cwds = engine.cwds();
    const auto& listening = engine.listeningPorts();
    for (const ProcessItem& item : engine.items()) {
        nlohmann::json ports = nlohmann::json::array();
        if (auto it = listening.find(item.pid); it != listening.end())
            for (auto port : it->second) ports.push_back(port);
        nlohmann::json project = nullptr;
        if (auto it = cwds.find(item.pid); it != cwds.end()) project = it->second.label;
        strays.push_back({
            {"pid", item.pid},
            {"kind", ProcessKinds::rawValue(item.kind)},
            {"label", item.displayLabel()},
            {"bucket", item.bucket() == Bucket::safe ? "safe" : "needsReview"},
            {"tier", tierName(item.riskTier)},
            {"cpu", item.cpuPercent},
            {"rssKB", item.rssKB},
            {"elapsed", item.elapsed},
            {"command", item.command},
            {"project", project},
            {"ports", ports},
            {"members", item.memberPIDs},
            {"protected", engine.isProtected(item)},
            {"dockerUnanswered", engine.dockerUnanswered()},
        });
    }
    // Command lines are whatever bytes a process put in its argv.
    return strays.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorlent::StraysReport
