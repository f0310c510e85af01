/*
 * Runs the engine's main-thread work, repeating timers, background jobs and desktop notifications
 * on Qt. Work for the GUI thread goes through queued calls on the application object, so that
 * object must exist first and its event loop must run. Notifications take the same route, so a
 * caller may be on another thread while the D-Bus exchange stays on the GUI thread.
 * makeEnvironment bundles these pieces with the pools and process source it is given.
 */
#include "QtSeams.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTimer>

namespace vorlent::app {

void QtMainScheduler::post(std::function<void()> work) {
    // Queued calls to one receiver run in the order they were posted, from any thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

namespace {
class QtTimer final : public Timer {
  public:
    // The QTimer belongs to the thread that creates it and needs that thread's event loop, so
    // creation, ticks and invalidate have to stay on one thread. The first tick comes one full
    // period after the start.
    QtTimer(double periodSeconds, std::function<void()> tick) : timer_(new QTimer) {
        timer_->setTimerType(Qt::CoarseTimer);
        // The lower bound keeps the interval at 1 ms, as zero would fire on every pass of the
        // event loop. The upper one, 2.0e6 s or 2,000,000,000 ms, still fits a 32-bit int.
        timer_->setInterval(std::chrono::milliseconds(
            static_cast<qint64>(std::clamp(periodSeconds, 0.001, 2.0e6) * 1000.0)));
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(tick));
        timer_->start();
    }
    ~QtTimer() override { invalidate(); }
    // May be called from inside the tick and more than once: with the pointer nulled, the
    // destructor's later call does nothing.
    void invalidate() override {
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();  // a tick may be running this very moment
            timer_ = nullptr;
        }
    }

  private:
    QTimer* timer_;
};
}  // namespace

std::unique_ptr<Timer> QtMainScheduler::scheduleRepeating(double periodSeconds,
                                                          std::function<void()> tick) {
    return std::make_unique<QtTimer>(periodSeconds, std::move(tick));
}

QtWorkPool::QtWorkPool(int maxThreads, QThread::Priority priority) {
    pool_.setMaxThreadCount(maxThreads);
    pool_.setExpiryTimeout(30000);
    pool_.setThreadPriority(priority);
}

QtWorkPool::~QtWorkPool() {
    // Blocks until running and queued jobs are done, so whatever they use must outlive this. A job
    // must not drop the last reference to its own pool, as it would wait for itself.
    pool_.waitForDone();
}

void QtWorkPool::submit(std::function<void()> job) {
    pool_.start(std::move(job));
}

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

// Asks the server who it is; `done(true)` when one answered. Runs on the GUI thread.
void probeServer(std::function<void(bool)> done) {
    // Queued even when the caller is already on the GUI thread, so done runs after this function
    // has returned.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [done = std::move(done)] {
            auto message = QDBusMessage::createMethodCall(service, path, service,
                                                          QStringLiteral("GetServerInformation"));
            // No reply within 5000 ms ends in an error, so a server that is too slow counts like a
            // missing one.
            auto* watcher =
                new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, 5000),
                                            QCoreApplication::instance());
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                             [done](QDBusPendingCallWatcher* w) {
                                 done(!w->isError());
                                 w->deleteLater();
                             });
        },
        Qt::QueuedConnection);
}

// Works in two steps: ask for the capabilities, then send from the reply handler. Both callers
// queue it onto the GUI thread.
void notify(const QString& title, const QString& body, bool sound) {
    // Bodies may be read as markup by servers that support it; the text is plain, so escape
    // it for those and send it as it is to the others.
    auto caps =
        QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(caps, 5000),
                                                QCoreApplication::instance());
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher,
        [title, body, sound](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            // The typed reply also becomes an error when the answer is not a string list.
            QDBusPendingReply<QStringList> reply = *w;
            if (reply.isError()) return;  // no server: dropped silently
            const bool markup = reply.value().contains(QStringLiteral("body-markup"));
            QVariantMap hints;
            hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("vorlent-tray"));
            if (sound)
                hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
            auto message =
                QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
            // D-Bus matches argument types exactly, hence uint and int. The 0 replaces no earlier
            // notification, and -1 leaves the display time to the server.
            message << QStringLiteral("Vorlent") << uint(0) << QStringLiteral("vorlent") << title
                    << (markup ? body.toHtmlEscaped() : body) << QStringList() << hints << int(-1);
            QDBusConnection::sessionBus().call(message, QDBus::NoBlock);
        });
}
}  // namespace

void DBusNotifier::requestAuthorization(std::function<void(bool)> completion) {
    probeServer(std::move(completion));
}

void DBusNotifier::authorizationStatus(std::function<void(AuthorizationStatus)> completion) {
    probeServer([completion = std::move(completion)](bool answered) {
        completion(answered ? AuthorizationStatus::authorized : AuthorizationStatus::denied);
    });
}

void DBusNotifier::post(const Notification& notification) {
    // Copied out now, because the queued call may run after the caller's notification is gone.
    const QString title = QString::fromStdString(notification.title);
    const QString body = QString::fromStdString(notification.body);
    const bool sound = notification.defaultSound;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [title, body, sound] { notify(title, body, sound); },
        Qt::QueuedConnection);
}

void DBusNotifier::postText(const QString& title, const QString& body) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [title, body] { notify(title, body, false); },
        Qt::QueuedConnection);
}

Environment makeEnvironment(std::shared_ptr<QtWorkPool> userInitiated,
                            std::shared_ptr<QtWorkPool> defaultPool,
                            std::shared_ptr<ProcessSource> source) {
    Environment env;
    env.scanBackend = ScanBackend::real(std::move(source));
    env.preferences = FilePreferencesStore::standard();
    env.main = std::make_shared<QtMainScheduler>();
    env.userInitiatedPool = std::move(userInitiated);
    env.defaultPool = std::move(defaultPool);
    env.notifications = std::make_shared<DBusNotifier>();
    return env;
}

}  // namespace vorlent::app
