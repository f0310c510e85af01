// Single instance and automation over the session bus.
//
// The first vorlent-tray of a session owns the name org.vorlent.Vorlent and exports the
// interface org.vorlent.Vorlent at /org/vorlent/Vorlent. Every later vorlent-tray finds the
// name taken, hands its URLs and its --show/--settings request to that instance and exits.
// Scripts drive the same interface (ScanNow, CleanSafeStrays, Strays).
//
// Who may call: only the session bus is used. The session bus authenticates every peer with
// its credentials and its default policy admits only the user who owns the session, so any
// caller already runs as this user and could signal these processes itself. Nothing here
// is exposed on the system bus.
#include "Automation.h"

#include "vorlent/engine/StraysReport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <cstdio>
#include <functional>
#include <vector>

#include "AppContext.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

namespace {

constexpr auto serviceName = "org.vorlent.Vorlent";
constexpr auto objectPath = "/org/vorlent/Vorlent";
constexpr auto interfaceName = "org.vorlent.Vorlent";
// A second launch waits this long for the running instance to take its request.
constexpr int handOverTimeoutMs = 10000;

class AutomationService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.vorlent.Vorlent")

  public:
    using Reply = std::function<void(const QVariantList&)>;
    using Request = std::function<void(AppContext&, Reply)>;

    // Runs every request that arrived before the engine existed, on the next turn of the
    // event loop, so the tray and popover are up when they run.
    void start(AppContext& context) {
        context_ = &context;
        QTimer::singleShot(0, this, [this] {
            auto queued = std::move(pending_);
            pending_.clear();
            for (auto& run : queued) run(*context_);
        });
    }

    // URLs given to the first launch itself: handled once the application is up.
    void openLater(const QStringList& urls) {
        if (urls.isEmpty()) return;
        pending_.push_back([urls](AppContext& context) { openURLs(context, urls); });
    }

  public Q_SLOTS:
    Q_SCRIPTABLE QString ScanNow() {
        answer([](AppContext& context, Reply reply) {
            const std::string dialog =
                context.engine ? context.engine->scanNowAction() : EngineTexts::scanActionDialog;
            reply({QString::fromStdString(dialog)});
        });
        return {};
    }

    // Replies once the clean has a summary; the main thread keeps running meanwhile.
    Q_SCRIPTABLE QString CleanSafeStrays() {
        answer([](AppContext& context, Reply reply) {
            if (!context.engine) {
                reply({QString::fromStdString(EngineTexts::cleanActionDialog({}))});
                return;
            }
            context.engine->cleanSafeStraysAction(
                [reply](std::string dialog) { reply({QString::fromStdString(dialog)}); });
        });
        return {};
    }

    // Answers once a scan has finished: before the first one, an empty list would only say
    // that nothing was looked at yet.
    Q_SCRIPTABLE QString Strays() {
        answer([](AppContext& context, Reply reply) {
            ScanEngine* engine = context.engine;
            if (!engine) {
                reply({QStringLiteral("[]")});
                return;
            }
            engine->scanCycle().afterFirstScan(
                [engine, reply] { reply({QString::fromStdString(StraysReport::json(*engine))}); });
        });
        return {};
    }

    // `dbus-send` without --print-reply (and without --type=method_call) sends a signal, not a
    // call: addressed to our object and interface it asks for the same as the call, and acts
    // exactly like it, with nothing to answer. Not exported as methods.
    void scanNowSignalled() {
        answerWithoutReply([](AppContext& context, const Reply&) {
            if (context.engine) context.engine->scanNowAction();
        });
    }
    void cleanSafeStraysSignalled() {
        answerWithoutReply([](AppContext& context, const Reply&) {
            if (context.engine) context.engine->cleanSafeStraysAction([](std::string) {});
        });
    }

    Q_SCRIPTABLE void OpenURLs(const QStringList& urls) {
        answer([urls](AppContext& context, Reply reply) {
            openURLs(context, urls);
            reply({});
        });
    }

    Q_SCRIPTABLE void Show() {
        answer([](AppContext& context, Reply reply) {
            if (context.showPopover) context.showPopover();
            reply({});
        });
    }

    Q_SCRIPTABLE void ShowSettings() {
        answer([](AppContext& context, Reply reply) {
            if (context.showSettings) context.showSettings();
            reply({});
        });
    }

  private:
    void answerWithoutReply(Request request) {
        Reply none = [](const QVariantList&) {};
        if (context_)
            request(*context_, none);
        else
            pending_.push_back([request = std::move(request), none](AppContext& context) {
                request(context, none);
            });
    }

    // Every method replies through `Reply`, at once when the engine is there, later when the
    // call came in before startAutomation or when the answer itself is asynchronous.
    void answer(Request request) {
        Reply reply;
        if (calledFromDBus()) {
            setDelayedReply(true);
            reply = [bus = connection(), call = message()](const QVariantList& values) {
                bus.send(call.createReply(values));
            };
        } else {
            reply = [](const QVariantList&) {};
        }
        if (context_) {
            request(*context_, std::move(reply));
        } else {
            pending_.push_back([request = std::move(request), reply = std::move(reply)](
                                   AppContext& context) { request(context, reply); });
        }
    }

    // Each URL on its own, in order: two clean URLs start two cleans. A URL that names no
    // command is ignored.
    static void openURLs(AppContext& context, const QStringList& urls) {
        if (!context.engine) return;
        for (const QString& url : urls) context.engine->openURL(url.toStdString());
    }

    AppContext* context_ = nullptr;
    std::vector<std::function<void(AppContext&)>> pending_;
};

AutomationService* service = nullptr;

enum class HandOver { done, noOwner };

HandOver callRunning(QDBusConnection& bus, const char* method, const QVariantList& args) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, method);
    call.setArguments(args);
    const QDBusMessage reply = bus.call(call, QDBus::Block, handOverTimeoutMs);
    if (reply.type() != QDBusMessage::ErrorMessage) return HandOver::done;
    const QString error = reply.errorName();
    if (error == QDBusError::errorString(QDBusError::ServiceUnknown) ||
        error == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return HandOver::noOwner;
    // The name has an owner that did not answer in time (or failed): starting a second
    // instance next to it would only make two trays, so the request is dropped.
    std::fprintf(stderr, "vorlent-tray: the running instance did not take the request: %s\n",
                 qPrintable(reply.errorMessage()));
    return HandOver::done;
}

HandOver handOver(QDBusConnection& bus, LaunchRequest request, const QStringList& urls) {
    if (!urls.isEmpty() && callRunning(bus, "OpenURLs", {QVariant(urls)}) == HandOver::noOwner)
        return HandOver::noOwner;
    switch (request) {
        case LaunchRequest::showSettings:
            return callRunning(bus, "ShowSettings", {});
        case LaunchRequest::showPopover:
            return callRunning(bus, "Show", {});
        case LaunchRequest::none:
            // Starting the app again from the launcher shows what it already has open.
            return urls.isEmpty() ? callRunning(bus, "Show", {}) : HandOver::done;
    }
    return HandOver::done;
}

}  // namespace

bool claimSingleInstance(LaunchRequest request, const QStringList& arguments) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr,
                     "vorlent-tray: no session bus (%s); running without single-instance "
                     "and automation\n",
                     qPrintable(bus.lastError().message()));
        return true;
    }
    if (!service) {
        service = new AutomationService;
        // Exported before the name is taken, so a caller that sees the name can call at once;
        // calls made before startAutomation wait in the service's queue.
        bus.registerObject(objectPath, service, QDBusConnection::ExportScriptableSlots);
    }
    // The owner can quit between a failed registration and the hand-over; then try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (bus.registerService(serviceName)) {
            service->openLater(arguments);
            bus.connect(QString(), objectPath, interfaceName, QStringLiteral("ScanNow"), service,
                        SLOT(scanNowSignalled()));
            bus.connect(QString(), objectPath, interfaceName, QStringLiteral("CleanSafeStrays"),
                        service, SLOT(cleanSafeStraysSignalled()));
            return true;
        }
        if (handOver(bus, request, arguments) == HandOver::done) {
            bus.unregisterObject(objectPath);
            delete service;
            service = nullptr;
            return false;
        }
    }
    std::fprintf(stderr, "vorlent-tray: could not reach the running instance\n");
    return false;
}

void startAutomation(AppContext& context) {
    if (service) service->start(context);
}

}  // namespace vorlent::app

#include "Automation.moc"
