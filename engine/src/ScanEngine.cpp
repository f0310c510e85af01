#include "vorlent/engine/ScanEngine.h"

#include <utility>

#include "vorlent/Paths.h"
#include "vorlent/URLScheme.h"
#include "vorlent/engine/EngineTexts.h"

namespace vorlent {

std::shared_ptr<ScanEngine> ScanEngine::create(Environment environment) {
    std::shared_ptr<ScanEngine> engine(new ScanEngine(std::move(environment)));
    // The timer holds the engine weakly, so it needs the shared_ptr.
    engine->scanCycle_.startTimer();
    return engine;
}

ScanEngine::ScanEngine(Environment environment) : env_(std::move(environment)) {
    if (env_.home.empty()) env_.home = Paths::homeDirectory();
    if (env_.cleanLogFile.empty()) env_.cleanLogFile = CleanLogFile::defaultFileURL();
    if (!env_.clock) env_.clock = [] { return std::chrono::system_clock::now(); };
    if (!env_.uuid) env_.uuid = makeUUID;
    // The main scheduler lets the log retry a held lock later instead of waiting for it here.
    // The pool writes the file, so no write of the log ever runs on the main thread.
    cleanLog_ = std::make_unique<CleanLogStore>(env_.cleanLogFile, env_.cleanLogCap, env_.main,
                                                env_.defaultPool);
    cleanLogFailures_ = cleanLog_->observeWriteFailures([this](const std::string& reason) {
        postNotification(
            EngineTexts::cleanLogFailureNotification(cleanLog_->fileURL().string(), reason));
    });
    killService_ = std::make_unique<KillService>(env_.defaultPool, env_.main, env_.kill);
    docker_ = std::make_unique<AsyncDockerService>(env_.defaultPool, env_.main, env_.docker);
    settings_.load();
}

ScanEngine::~ScanEngine() = default;

void ScanEngine::postNotification(Notification notification) {
    notification.identifier = env_.uuid();
    env_.notifications->post(notification);
}

bool ScanEngine::cleanIsBlocked() {
    settings_.reloadIfRepaired();
    auto blocked = settings_.cleanBlockedReason();
    if (blocked) postNotification(EngineTexts::cleanBlockedNotification(*blocked));
    return blocked.has_value();
}

bool ScanEngine::openURL(std::string_view url) {
    auto command = URLScheme::parse(url);
    if (!command) return false;
    if (*command == URLScheme::Command::scan) {
        scanCycle_.rescan();
        return true;
    }
    if (cleanIsBlocked()) return true;
    std::weak_ptr<ScanEngine> weak = weak_from_this();
    cleaning_.cleanAllSafe([weak](CleanSummary summary) {
        if (auto self = weak.lock()) self->cleaning_.fireCleanResultNotification(summary);
    });
    return true;
}

std::string ScanEngine::scanNowAction() {
    scanCycle_.rescan();
    return EngineTexts::scanActionDialog;
}

void ScanEngine::cleanSafeStraysAction(std::function<void(std::string)> completion) {
    settings_.reloadIfRepaired();
    if (auto blocked = settings_.cleanBlockedReason()) {
        completion(*blocked);
        return;
    }
    cleaning_.cleanAllSafe([completion = std::move(completion)](CleanSummary summary) {
        completion(EngineTexts::cleanActionDialog(summary));
    });
}

}  // namespace vorlent
