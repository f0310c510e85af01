#pragma once
// The candidates in a form for scripts: `vorlent list --json` and the tray's Strays() on the
// session bus print the same rows, so a script reads both alike.

#include <functional>
#include <string>
#include <vector>

#include "vorlent/CwdResolver.h"
#include "vorlent/Listening.h"
#include "vorlent/ProcessItem.h"

namespace vorlent::StraysJson {

// A JSON array, one object per item in the given order, each with pid, ppid, kind (the
// stable raw value), label, bucket ("safe" or "review"), tier ("easy", "moderate", "high"),
// protected, command, project (the folder's label, or null), folder (home-abbreviated, or
// null), elapsed (seconds), rssKB (KiB), cpu (percent), ports (the row's listening TCP
// ports, ascending), members (the PIDs of the other processes the row holds) and
// dockerUnanswered (the scan asked Docker which processes its containers own and got no answer
// in time, so no row is known to be a container's). On one line; text that is not UTF-8 has
// U+FFFD in its place.
std::string rows(const std::vector<ProcessItem>& items, const CwdMap& cwds,
                 const ListeningMap& listening,
                 const std::function<bool(const ProcessItem&)>& isProtected, bool dockerUnanswered);

}  // namespace vorlent::StraysJson
