// The tray item as a StatusNotifierItem host sees it: a real session bus, this test as the
// watcher and the host, and the real TrayController in an X server whose work area leaves a
// 28 px panel at the top (see sni_session.sh).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QMenu>
#include <QScreen>
#include <functional>

#include <xcb/xcb.h>

#include "AppFixtures.h"
#include "Popover.h"
#include "PrivateRuntimeDir.h"
#include "StatusNotifierItem.h"
#include "TrayController.h"
#include "vorlent/engine/testing/Fakes.h"

using namespace vorlent;
using namespace vorlent::app;
using vorlent::testing::makeItem;

namespace {

const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString itemIface = QStringLiteral("org.kde.StatusNotifierItem");
const QString menuIface = QStringLiteral("com.canonical.dbusmenu");

// Polls by running the Qt event loop, since the tray, the watcher and the host all live on this
// thread and make progress only there. The condition is tested before the clock, so one that
// already holds returns true without processing an event, and one that comes true in the last pass
// still counts. Use it for whatever arrives over the bus or from the X server.
bool eventually(const std::function<bool()>& condition, int ms = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// What a panel's window manager publishes: the work area below a 28 px panel at the top.
bool setTopPanelWorkArea() {
    // The native interface is null unless Qt runs on its X11 platform, so on another platform the
    // helper returns false and the caller's assertion stops the test.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!x11 || !screen) return false;
    xcb_connection_t* connection = x11->connection();
    const QByteArray name("_NET_WORKAREA");
    // The 0 asks the server to create the atom if no window manager has done so yet. The reply is
    // allocated with malloc by xcb and belongs to the caller, hence the std::free below.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, quint16(name.size()), name.constData()),
        nullptr);
    if (!atom) return false;
    const QRect full = screen->geometry();
    // The order is x, y, width, height, for one desktop. A 1920 by 1080 screen gives 0, 28, 1920,
    // 1052: the height must shrink by the panel's 28 px, or the area would run past the bottom of
    // the screen.
    const quint32 area[4] = {0, 28, quint32(full.width()), quint32(full.height() - 28)};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                        xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root, atom->atom,
                        XCB_ATOM_CARDINAL, 32, 4, area);
    std::free(atom);
    // xcb only buffers the request; without the flush it could stay in the buffer while the wait
    // below runs out.
    xcb_flush(connection);
    // Qt updates the available geometry when it handles the server's property event, so the new
    // area can be relied on only after this wait.
    return eventually([&] { return screen->availableGeometry().top() == 28; }, 5000);
}

}  // namespace

// A watcher as a panel runs one: it takes registrations and remembers who sent them.
class TestWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  public:
    // Names are appended as they arrive and repeats are kept, so a test can tell one registration
    // from two by the same item.
    QStringList registered;
    bool refuse = false;  // answers registrations with an error
    bool host = true;     // a panel shows what the watcher holds
    // Not owned. SetUp points it at the fixture's watcher connection before the object is
    // exported; setHost and the refusal path use it without a null check.
    QDBusConnection* bus = nullptr;
    bool hostRegistered() const { return host; }
    void hostArrives() { setHost(true, "StatusNotifierHostRegistered"); }
    void hostLeaves() { setHost(false, "StatusNotifierHostUnregistered"); }
    // The flag changes before the signal goes out, so a listener that answers the signal by
    // reading IsStatusNotifierHostRegistered gets the new state.
    void setHost(bool present, const char* signal) {
        host = present;
        bus->send(QDBusMessage::createSignal(QStringLiteral("/StatusNotifierWatcher"),
                                             QStringLiteral("org.kde.StatusNotifierWatcher"),
                                             QString::fromLatin1(signal)));
    }
  public Q_SLOTS:
    // QtDBus fills in the trailing QDBusMessage itself; callers on the bus see a method with one
    // string argument.
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        if (refuse) {
            // Marking the reply as delayed keeps QtDBus from sending its own empty success reply
            // when the slot returns, so the error sent next is the call's only answer.
            message.setDelayedReply(true);
            bus->send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                               QStringLiteral("refused")));
            return;
        }
        registered << service;
    }
    void RegisterStatusNotifierHost(const QString&) {}
};

// Receives a signal as a raw message, whatever its arguments, so a test can check the signature
// that went over the wire as well as the number of arrivals.
class SignalCounter : public QObject {
    Q_OBJECT
  public:
    int count = 0;
    QDBusMessage last;
  public Q_SLOTS:
    void hit(const QDBusMessage& message) {
        ++count;
        last = message;
    }
};

// One node of a dbusmenu layout, read back from the wire.
struct Node {
    int id = 0;
    QVariantMap props;
    std::vector<Node> children;
};

// Reads one (ia{sv}av) structure and recurses into its children. The argument is a forward-only
// stream, so the reads must follow the wire order and each begin needs its matching end. A leaf
// has an empty child array, which ends the recursion.
Node readNode(const QDBusArgument& arg) {
    Node node;
    arg.beginStructure();
    arg >> node.id >> node.props;
    arg.beginArray();
    while (!arg.atEnd()) {
        // Children travel as variants, each holding another structure of the same shape. QtDBus
        // has no registered type for it and hands it over as a nested QDBusArgument.
        QDBusVariant child;
        arg >> child;
        node.children.push_back(readNode(child.variant().value<QDBusArgument>()));
    }
    arg.endArray();
    arg.endStructure();
    return node;
}

// Plays both bus peers of the tray in one process. The watcher and the host each get a connection
// of their own, so their traffic to the tray crosses the real bus. A test picks the order of
// appearWatcher and startTray, which decides whether the tray finds a watcher at its start or
// meets one later.
class StatusNotifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves SetUp before the connections exist, and googletest still runs
        // TearDown, which is why that checks watcherBus for null.
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "no session bus (run under dbus-run-session)";
        watcherBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "watcher"));
        host = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "host"));
        watcher.bus = watcherBus.get();
        // The object is exported before any test claims the service name, so a client that sees
        // the name appear can call the object at once.
        ASSERT_TRUE(watcherBus->registerObject(
            QStringLiteral("/StatusNotifierWatcher"), &watcher,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    }
    void TearDown() override {
        // The tray holds a reference to the popover it was built with, so it has to go first.
        tray.reset();
        popover.reset();
        if (watcherBus) {
            watcherBus->unregisterService(watcherName);
            watcherBus->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        }
        // Frees the connection names, so that the next test's connectToBus opens new connections
        // instead of getting these back.
        QDBusConnection::disconnectFromBus("watcher");
        QDBusConnection::disconnectFromBus("host");
    }

    void appearWatcher() { ASSERT_TRUE(watcherBus->registerService(watcherName)); }
    void startTray() {
        popover = std::make_unique<PopoverWindow>(w.context);
        tray = std::make_unique<TrayController>(w.context, *popover);
        // A fixed answer, given before start(), keeps the tests independent of the motion setting
        // of the desktop they run on.
        tray->setReducedMotionProbe([] { return true; });
        tray->start();
    }
    // Empty until the tray has an item. The value serves both as the destination of the host's
    // calls and as the name the watcher is expected to have recorded.
    QString item() const {
        return tray && tray->statusNotifierItem() ? tray->statusNotifierItem()->serviceName()
                                                  : QString();
    }
    // Sends from the host's connection and keeps the event loop running while it waits; a plain
    // blocking call would stop the very thread that has to answer and end in the 5 second timeout.
    // Failures and timeouts come back as an ErrorMessage, so callers check type().
    QDBusMessage call(const QString& path, const QString& iface, const QString& method,
                      const QVariantList& args = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(item(), path, iface, method);
        message.setArguments(args);
        // The tray answers from this thread's event loop.
        return host->call(message, QDBus::BlockWithGui, 5000);
    }
    QDBusMessage callItem(const QString& method, const QVariantList& args = {}) {
        return call(QStringLiteral("/StatusNotifierItem"), itemIface, method, args);
    }
    QDBusMessage callMenu(const QString& method, const QVariantList& args = {}) {
        return call(QStringLiteral("/MenuBar"), menuIface, method, args);
    }
    // Get wraps the value in a variant, which is unwrapped here. An error reply yields an invalid
    // QVariant instead of stopping the test.
    QVariant itemProperty(const QString& name) {
        const QDBusMessage answer = call(QStringLiteral("/StatusNotifierItem"),
                                         QStringLiteral("org.freedesktop.DBus.Properties"),
                                         QStringLiteral("Get"), {itemIface, name});
        if (answer.type() != QDBusMessage::ReplyMessage) return {};
        return answer.arguments().value(0).value<QDBusVariant>().variant();
    }
    // Read anew at each call, because setTopPanelWorkArea changes it in the middle of a test.
    QRect workArea() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
    void closePopover() {
        popover->hide();
        // A click right after the popup closed counts as the click that closed it.
        ASSERT_TRUE(eventually([&] { return !popover->closedMomentsAgo(); }));
    }

    // Declared first and so destroyed last: the popover and the tray are built on its context.
    apptest::AppWorld w;
    TestWatcher watcher;
    std::unique_ptr<QDBusConnection> watcherBus;
    std::unique_ptr<QDBusConnection> host;
    std::unique_ptr<PopoverWindow> popover;
    std::unique_ptr<TrayController> tray;
};

TEST_F(StatusNotifierTest, ActivateOpensThePopoverAtTheHostsClickInsideTheWorkArea) {
    appearWatcher();
    startTray();
    ASSERT_TRUE(eventually([&] { return tray->statusNotifierItem()->isRegistered(); }));
    // Comparing the whole list also shows that the item registered once, under its own service
    // name.
    EXPECT_EQ(watcher.registered, QStringList{item()});
    EXPECT_EQ(tray->trayIcon(), nullptr) << "no second icon beside ours";
    ASSERT_TRUE(setTopPanelWorkArea());
    // Taken after the panel's area is in force, so its top is 28 in the limits below.
    const QRect area = workArea();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    // The known flag picks the expectations: beside the click for a usable position, in the corner
    // of the work area for the others.
    struct Case {
        const char* name;
        QPoint click;
        bool known;  // a usable position (else: the top-right corner of the work area)
    };
    const Case cases[] = {
        {"on the top panel", {300, 10}, true},
        {"at the right end of the top panel", {screen.right() - 8, 12}, true},
        {"at the bottom of the screen", {640, screen.bottom() - 5}, true},
        {"no position (0, 0)", {0, 0}, false},
        {"off every screen", {screen.right() + 5000, 10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QDBusMessage answer = callItem("Activate", {c.click.x(), c.click.y()});
        ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
        ASSERT_TRUE(eventually([&] { return popover->isVisible(); }));
        // The frame geometry includes any window decoration, so the whole window has to fit the
        // work area.
        const QRect shown = popover->frameGeometry();
        EXPECT_TRUE(area.contains(shown)) << "never under a panel or off screen";
        if (c.known) {
            // The popover has to cover the click's column but need not be centred on it, since
            // near the right edge the work area may leave no room for that.
            EXPECT_LE(shown.left(), c.click.x());
            EXPECT_GE(shown.right(), c.click.x());
            if (c.click.y() < screen.center().y()) {
                EXPECT_GT(shown.top(), c.click.y());
                // A click at y = 10 lies on the panel, so the limit counts from the work area:
                // max(10, 28) + 8 = 36. With the containment check above, the top must fall
                // between 28 and 36.
                EXPECT_LE(shown.top(), std::max(c.click.y(), area.top()) + 8) << "right below";
            } else {
                EXPECT_LT(shown.bottom(), c.click.y());
                // On a screen 1080 px high the click is at 1079 - 5 = 1074, so the popover's
                // bottom edge must lie from 1066 to 1073.
                EXPECT_GE(shown.bottom(), c.click.y() - 8) << "right above";
            }
        } else {
            EXPECT_GE(shown.right(), area.right() - 2);
            EXPECT_LE(shown.top(), area.top() + 48);
        }
        // A second activation closes it.
        ASSERT_EQ(callItem("Activate", {c.click.x(), c.click.y()}).type(),
                  QDBusMessage::ReplyMessage);
        EXPECT_TRUE(eventually([&] { return !popover->isVisible(); }));
        // The popover is already hidden here; the call is made for its wait, without which the
        // next case's Activate could be taken for the click that closed it.
        closePopover();
    }

    // An opening without a click of its own (--show) goes where the host last clicked.
    ASSERT_EQ(callItem("Activate", {300, 10}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(eventually([&] { return popover->isVisible(); }));
    closePopover();
    tray->showPopover();
    ASSERT_TRUE(eventually([&] { return popover->isVisible(); }));
    const QRect shown = popover->frameGeometry();
    EXPECT_LE(shown.left(), 300);
    EXPECT_GE(shown.right(), 300);
    // The same limit as for the click itself: with the area's top at 28, the popover starts at 36
    // or higher.
    EXPECT_LE(shown.top(), area.top() + 8);
}

TEST_F(StatusNotifierTest, TheItemsPropertiesAndWhatItRefuses) {
    appearWatcher();
    startTray();
    ASSERT_TRUE(eventually([&] { return tray->statusNotifierItem()->isRegistered(); }));
    EXPECT_EQ(itemProperty("ItemIsMenu").toBool(), false);
    EXPECT_EQ(itemProperty("Menu").value<QDBusObjectPath>().path(), "/MenuBar");
    EXPECT_EQ(itemProperty("Status").toString(), "Active");
    EXPECT_FALSE(itemProperty("Id").toString().isEmpty());

    // Pixmaps: ARGB32 in network byte order, the sizes they say.
    const QDBusArgument pixmaps = itemProperty("IconPixmap").value<QDBusArgument>();
    int count = 0;
    bool opaqueSomewhere = false;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int width = 0, height = 0;
        QByteArray bytes;
        pixmaps.beginStructure();
        pixmaps >> width >> height >> bytes;
        pixmaps.endStructure();
        EXPECT_GE(width, 16);
        // Four bytes a pixel and no row padding: a 22 by 22 image must have 1936 bytes.
        EXPECT_EQ(bytes.size(), qsizetype(width) * height * 4);
        // The alpha byte comes first.
        for (qsizetype i = 0; i + 3 < bytes.size(); i += 4)
            opaqueSomewhere |= uchar(bytes[i]) == 0xff;
        ++count;
    }
    pixmaps.endArray();
    EXPECT_GE(count, 3);
    EXPECT_TRUE(opaqueSomewhere);

    // No tooltip, open or closed: a host's own tooltip timer would show it over the popover.
    auto tooltipText = [&] {
        // The structure is (sa(iiay)ss). The icon array in the middle has to be read through, even
        // though its contents are dropped, to reach the title and text behind it.
        const QDBusArgument tip = itemProperty("ToolTip").value<QDBusArgument>();
        QString iconName, title, text;
        tip.beginStructure();
        tip >> iconName;
        tip.beginArray();
        while (!tip.atEnd()) {
            int width = 0, height = 0;
            QByteArray bytes;
            tip.beginStructure();
            tip >> width >> height >> bytes;
            tip.endStructure();
        }
        tip.endArray();
        tip >> title >> text;
        tip.endStructure();
        return title + text;
    };
    EXPECT_EQ(tooltipText(), "");
    EXPECT_EQ(itemProperty("Title").toString(), "Vorlent");
    callItem("Activate", {300, 10});
    ASSERT_TRUE(eventually([&] { return popover->isVisible(); }));
    EXPECT_EQ(tooltipText(), "");
    closePopover();

    struct Bad {
        const char* method;
        QVariantList args;
    };
    // In turn: strings where integers belong, one argument too few, none at all, an unknown
    // orientation, and a method the interface does not have. The valid Scroll at the end shows
    // that it was the orientation that got refused.
    const Bad bad[] = {
        {"Activate", {QStringLiteral("300"), QStringLiteral("10")}},
        {"Activate", {300}},
        {"ContextMenu", {}},
        {"Scroll", {3, QStringLiteral("diagonal")}},
        {"Quit", {}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.method);
        EXPECT_EQ(callItem(b.method, b.args).type(), QDBusMessage::ErrorMessage);
    }
    apptest::AppWorld::processEvents();
    EXPECT_FALSE(popover->isVisible()) << "a refused call does nothing";
    EXPECT_EQ(callItem("Scroll", {3, QStringLiteral("vertical")}).type(),
              QDBusMessage::ReplyMessage);
}

TEST_F(StatusNotifierTest, TheMenuOverDbusmenuHasTheItemsAndItsEventsRunThem) {
    appearWatcher();
    startTray();
    ASSERT_TRUE(eventually([&] { return tray->statusNotifierItem()->isRegistered(); }));
    SignalCounter updates;
    // The slot takes the bare message, so the subscription does not depend on the signal's
    // argument types.
    ASSERT_TRUE(host->connect(item(), QStringLiteral("/MenuBar"), menuIface,
                              QStringLiteral("ItemsPropertiesUpdated"), &updates,
                              SLOT(hit(QDBusMessage))));

    auto layout = [&] {
        // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list asks for
        // every property.
        const QDBusMessage answer = callMenu("GetLayout", {0, -1, QStringList()});
        EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
        EXPECT_EQ(answer.signature(), "u(ia{sv}av)");
        // A failed call gives an empty node, so the label comparison fails instead of a missing
        // argument being read.
        return answer.arguments().size() == 2
                   ? readNode(answer.arguments()[1].value<QDBusArgument>())
                   : Node{};
    };
    const Node root = layout();
    QStringList labels;
    for (const Node& child : root.children)
        labels << (child.props.value("type").toString() == "separator"
                       ? QStringLiteral("-")
                       : child.props.value("label").toString());
    EXPECT_EQ(labels, (QStringList{"Open Vorlent", "Scan Now",
                                   "Clean Safe Strays (0) — nothing is safe to clean", "Settings…",
                                   "-", "Quit Vorlent"}));
    // Stops the test on a wrong count, because the children are indexed from here on.
    ASSERT_EQ(root.children.size(), 6u);
    EXPECT_FALSE(root.children[2].props.value("enabled").toBool());
    // Ids come from the layout, as a real host gets them, so the test does not depend on how the
    // menu numbers its entries.
    const int scanId = root.children[1].id;
    const int cleanId = root.children[2].id;

    // Scan Now scans.
    w.world.settle();
    // The baseline is taken just before the click, so scans from the tray's start do not pass for
    // the one the menu entry runs.
    const size_t scansBefore = w.world.enumerateCalls.size();
    // Event has the signature isvu: the data must be wrapped in a QDBusVariant to travel as a
    // variant, and the timestamp must be unsigned, or the types would not match.
    QDBusMessage answer = callMenu(
        "Event", {scanId, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    // The condition also settles the fake world on each pass, so queued Qt events and the engine's
    // work take turns until the scan shows up.
    ASSERT_TRUE(eventually([&] {
        w.world.settle();
        return w.world.enumerateCalls.size() > scansBefore;
    }));

    // The clean's entry follows the engine; its click cleans what it counts.
    w.publish({makeItem(100, ProcessKind::vite, RiskTier::easy),
               makeItem(101, ProcessKind::vite, RiskTier::easy)});
    ASSERT_EQ(callMenu("AboutToShow", {0}).type(), QDBusMessage::ReplyMessage);
    // More than zero, not an exact number, as one change of state may be announced in several
    // signals.
    ASSERT_TRUE(eventually([&] { return updates.count > 0; })) << "hosts hear of the change";
    // First the changed properties by item id, then the names of removed properties by item id.
    EXPECT_EQ(updates.last.signature(), "a(ia{sv})a(ias)");
    answer = callMenu("GetGroupProperties",
                      {QVariant::fromValue(QList<int>{cleanId}), QStringList{"label", "enabled"}});
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    {
        const QDBusArgument list = answer.arguments()[0].value<QDBusArgument>();
        list.beginArray();
        // Reading a structure from an empty array is an error in QtDBus, so the test stops here if
        // no item came back.
        ASSERT_FALSE(list.atEnd());
        int id = 0;
        QVariantMap props;
        list.beginStructure();
        list >> id >> props;
        list.endStructure();
        list.endArray();
        EXPECT_EQ(id, cleanId);
        EXPECT_EQ(props.value("label").toString(), "Clean Safe Strays (2)");
        EXPECT_TRUE(props.value("enabled").toBool());
    }
    // The data is a string here and an integer in the other clicks; the menu has to accept either
    // type.
    answer = callMenu("Event", {cleanId, QStringLiteral("clicked"),
                                QVariant::fromValue(QDBusVariant(QString())), 0u});
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(eventually([&] {
        w.world.settle();
        return w.world.killed.size() == 2;
    }));
    EXPECT_EQ(w.world.killed, (std::vector<Pid>{100, 101}));

    // Open Vorlent opens the popover.
    answer = callMenu("Event", {root.children[0].id, QStringLiteral("clicked"),
                                QVariant::fromValue(QDBusVariant(0)), 0u});
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(eventually([&] { return popover->isVisible(); }));
    closePopover();

    // Unknown items and malformed calls are errors and run nothing.
    const size_t killsBefore = w.world.killed.size();
    struct Bad {
        const char* method;
        QVariantList args;
    };
    // Ids that no entry has, calls with arguments missing or of the wrong type, and an unknown
    // method. The second Event uses the valid scan id, so only its missing arguments can be the
    // reason for the error.
    const Bad bad[] = {
        {"Event", {99, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u}},
        {"Event", {-1, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u}},
        {"Event", {scanId, QStringLiteral("clicked")}},
        {"GetLayout", {42, -1, QStringList()}},
        {"GetLayout", {0, -1}},
        {"AboutToShow", {7}},
        {"GetProperty", {99, QStringLiteral("label")}},
        {"GetGroupProperties", {0, QStringList()}},
        {"Frobnicate", {}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.method);
        EXPECT_EQ(callMenu(b.method, b.args).type(), QDBusMessage::ErrorMessage);
    }
    // Gives work that a refused call might have queued the chance to run before the counts are
    // compared.
    w.world.settle();
    apptest::AppWorld::processEvents();
    EXPECT_EQ(w.world.killed.size(), killsBefore);
    EXPECT_FALSE(popover->isVisible());
}

TEST_F(StatusNotifierTest, ContextMenuShowsTheMenuAtTheClick) {
    appearWatcher();
    startTray();
    ASSERT_TRUE(eventually([&] { return tray->statusNotifierItem()->isRegistered(); }));
    ASSERT_EQ(callItem("ContextMenu", {400, 10}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(eventually([&] { return tray->menu()->isVisible(); }));
    const QRect shown = tray->menu()->geometry();
    // The 4 px leave room for the menu's frame or a small offset. The expected top depends on the
    // X server's work area: 28 where a 28 px panel is published, 10, the click itself, where none
    // is.
    EXPECT_LE(std::abs(shown.left() - 400), 4) << shown.left();
    // Below the panel where one reserves room.
    EXPECT_LE(std::abs(shown.top() - std::max(10, workArea().top())), 4) << shown.top();
    tray->menu()->hide();
}

TEST_F(StatusNotifierTest, WithoutAWatcherQtsIconStandsInAndTheItemRegistersWhenOneComes) {
    startTray();
    // Checked with no event processing in between: with no watcher on the bus, the fallback icon
    // must exist as soon as start() returns.
    ASSERT_NE(tray->trayIcon(), nullptr) << "no watcher: Qt's tray icon (XEmbed)";
    EXPECT_FALSE(tray->statusNotifierItem()->isRegistered());

    appearWatcher();
    ASSERT_TRUE(eventually([&] { return tray->statusNotifierItem()->isRegistered(); }));
    EXPECT_EQ(watcher.registered, QStringList{item()});
    // The fallback object stays once created and is only hidden, so from here on the tests look at
    // its visibility and not at the pointer.
    EXPECT_FALSE(tray->trayIcon()->isVisible()) << "one icon, not two";

    // The watcher leaves (the panel quits): the item falls back, and registers again with
    // the next one.
    ASSERT_TRUE(watcherBus->unregisterService(watcherName));
    // The loss has to be noticed before the name is claimed again; otherwise the next wait could
    // pass on the old registration.
    ASSERT_TRUE(eventually([&] { return !tray->statusNotifierItem()->isRegistered(); }));
    appearWatcher();
    ASSERT_TRUE(eventually([&] { return tray->statusNotifierItem()->isRegistered(); }));
    // Two entries for the same name: the item registered anew with the second watcher.
    EXPECT_EQ(watcher.registered, (QStringList{item(), item()}));
    EXPECT_FALSE(tray->trayIcon()->isVisible());
}

TEST_F(StatusNotifierTest, AWatcherThatRefusesTheItemLeavesQtsIconInItsPlace) {
    watcher.refuse = true;
    appearWatcher();
    startTray();
    // No event has been processed since start(), so the refusal cannot have arrived yet. A watcher
    // that is present delays the fallback, unlike a missing one.
    EXPECT_EQ(tray->trayIcon(), nullptr) << "waiting for the watcher's answer";
    ASSERT_TRUE(eventually([&] { return tray->trayIcon() != nullptr; }));
    EXPECT_FALSE(tray->statusNotifierItem()->isRegistered());
}

// kded's watcher, started by a KDE program on another desktop, takes items that no panel shows.
TEST_F(StatusNotifierTest, AWatcherWithoutAHostLeavesQtsIconUntilAHostComes) {
    // Set before the name is claimed, so the tray finds a watcher without a host from the first
    // moment.
    watcher.host = false;
    appearWatcher();
    startTray();
    ASSERT_TRUE(eventually([&] { return tray->trayIcon() != nullptr; }));
    // The watcher did accept the item, yet isRegistered() stays false below, because it also needs
    // a host to be present.
    EXPECT_EQ(watcher.registered, QStringList{item()});
    EXPECT_FALSE(tray->statusNotifierItem()->isRegistered());

    watcher.hostArrives();
    ASSERT_TRUE(eventually([&] { return tray->statusNotifierItem()->isRegistered(); }));
    EXPECT_FALSE(tray->trayIcon()->isVisible()) << "one icon, not two";
}

// xfce4-panel -r, or plasmashell after a crash: the panel is back within seconds, and the
// user is not told meanwhile that their desktop has no tray.
TEST_F(StatusNotifierTest, APanelThatRestartsGetsTheItemBackWithoutAFallback) {
    appearWatcher();
    startTray();
    // Long enough for the host to leave and return within it, and well under the 10 second limit
    // of eventually(), which has to outlast it in the last check.
    tray->setPanelRestartGrace(3000);
    ASSERT_TRUE(eventually([&] { return tray->statusNotifierItem()->isRegistered(); }));

    // Only the host goes; the watcher keeps its bus name. The second half of the test takes the
    // name away instead, so both ways of losing a panel are covered.
    watcher.hostLeaves();
    ASSERT_TRUE(eventually([&] { return !tray->statusNotifierItem()->isRegistered(); }));
    EXPECT_EQ(tray->trayIcon(), nullptr) << "still within the grace";
    watcher.hostArrives();
    ASSERT_TRUE(eventually([&] { return tray->statusNotifierItem()->isRegistered(); }));

    // A panel that stays away gets Qt's icon once the grace is over.
    ASSERT_TRUE(watcherBus->unregisterService(watcherName));
    ASSERT_TRUE(eventually([&] { return !tray->statusNotifierItem()->isRegistered(); }));
    EXPECT_EQ(tray->trayIcon(), nullptr);
    // The default limit of 10 seconds covers the 3 second grace.
    EXPECT_TRUE(eventually([&] { return tray->trayIcon() != nullptr; }));
}

// A main of its own, because the fixtures create widgets and those need a QApplication. The
// private runtime directory is made before the application, so it is in place when Qt starts, and
// it is destroyed after it.
int main(int argc, char** argv) {
    vorlent::testing::PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "sni_bus.moc"
