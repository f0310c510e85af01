#pragma once
// The engine's platform seams, implemented with Qt: the GUI thread's event loop and timers,
// QThreadPool-backed work pools, and desktop notifications over D-Bus.

#include <QThreadPool>
#include <memory>

#include "vorlent/engine/ScanEngine.h"
#include "vorlent/engine/Seams.h"

namespace vorlent::app {

class QtMainScheduler final : public MainScheduler {
  public:
    void post(std::function<void()> work) override;
    std::unique_ptr<Timer> scheduleRepeating(double periodSeconds,
                                             std::function<void()> tick) override;
};

class QtWorkPool final : public WorkPool {
  public:
    // Kills block for their grace period, one job each, so a clean of many processes needs
    // many threads at once; idle threads expire after 30 s, so the pool costs nothing between
    // scans.
    QtWorkPool(int maxThreads, QThread::Priority priority);
    ~QtWorkPool() override;
    void submit(std::function<void()> job) override;

  private:
    QThreadPool pool_;
};

// org.freedesktop.Notifications on the session bus. A server that answers counts as granted
// permission; no server counts as refused.
class DBusNotifier final : public NotificationService {
  public:
    void requestAuthorization(std::function<void(bool granted)> completion) override;
    void authorizationStatus(std::function<void(AuthorizationStatus)> completion) override;
    void post(const Notification& notification) override;

    // A plain notification from the app itself (for instance "no tray"), same delivery.
    static void postText(const QString& title, const QString& body);
};

// The seams the app hands to ScanEngine::create; its scans read through source.
Environment makeEnvironment(std::shared_ptr<QtWorkPool> userInitiated,
                            std::shared_ptr<QtWorkPool> defaultPool,
                            std::shared_ptr<ProcessSource> source);

}  // namespace vorlent::app
