/*
 * Serialises process items into one compact JSON array with an object per item, in the order
 * given. Each row joins the item with two lookups by PID, its working directory and its listening
 * ports, and with the caller's verdict on protection. No items give an empty array.
 */
#include "vorlent/StraysJson.h"

#include <nlohmann/json.hpp>
#include <set>

namespace vorlent::StraysJson {
namespace {

const char* tierName(RiskTier tier) {
    switch (tier) {
        case RiskTier::easy:
            return "easy";
        case RiskTier::moderate:
            return "moderate";
        case RiskTier::high:
            break;
    }
    // Any value outside the enumeration also ends up here, so an unknown tier is reported as the
    // highest risk.
    return "high";
}

}  // namespace

std::string rows(const std::vector<ProcessItem>& items, const CwdMap& cwds,
                 const ListeningMap& listening,
                 const std::function<bool(const ProcessItem&)>& isProtected,
                 bool dockerUnanswered) {
    nlohmann::json out = nlohmann::json::array();
    // The set merges the three sources, so a port shared by an item and its members appears once,
    // in ascending order.
    for (const ProcessItem& item : items) {
        // The row's own listeners and those of the processes folded into it.
        std::set<std::int64_t> ports(item.listeningPorts.begin(), item.listeningPorts.end());
        if (auto it = listening.find(item.pid); it != listening.end())
            ports.insert(it->second.begin(), it->second.end());
        for (Pid member : item.memberPIDs)
            if (auto it = listening.find(member); it != listening.end())
                ports.insert(it->second.begin(), it->second.end());
        // Both stay JSON null when no directory is known for the PID, so the keys are present in
        // every row.
        nlohmann::json project = nullptr, folder = nullptr;
        if (auto it = cwds.find(item.pid); it != cwds.end()) {
            project = it->second.label;
            folder = it->second.fullPath;
        }
        // Pairs that start with a string make the library build an object; it sorts the keys, so
        // their order here does not reach the output.
        out.push_back({
            {"pid", item.pid},
            {"ppid", item.ppid},
            {"kind", ProcessKinds::rawValue(item.kind)},
            {"label", item.displayLabel()},
            {"bucket", item.bucket() == Bucket::safe ? "safe" : "review"},
            {"tier", tierName(item.riskTier)},
            {"protected", isProtected(item)},
            {"command", item.command},
            {"project", project},
            {"folder", folder},
            {"elapsed", item.elapsed},
            {"rssKB", item.rssKB},
            {"cpu", item.cpuPercent},
            {"ports", ports},
            {"members", item.memberPIDs},
            {"dockerUnanswered", dockerUnanswered},
        });
    }
    // Command lines are whatever bytes a process put in its argv.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorlent::StraysJson
