/*
 * Puts a tray icon and its menu on D-Bus as a StatusNotifierItem with a com.canonical.dbusmenu
 * menu. Two virtual objects answer the calls: one reads the owner's icon and tooltip, the other
 * mirrors a live QMenu and turns clicks into QAction triggers. publish() puts both objects on the
 * bus, then the service name, and after that tells the watcher; the watcher's answer and a query
 * about hosts decide what registeredChanged reports. Changes to the menu's actions are gathered
 * and sent as one signal per event loop pass, while icon and tooltip setters store their value
 * before they signal.
 */
#include "StatusNotifierItem.h"

#include <unistd.h>
#include <QAction>
#include <QActionEvent>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QtEndian>
#include <atomic>

namespace vorlent::app {

// Declared ahead of their definitions because the SniToolTip operators below stream a list of
// SniPixmap.
QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap& pixmap);

namespace {

// These names go out on the wire exactly as written, and incoming calls are compared with them, so
// a changed letter cuts off every host.
constexpr auto itemInterface = "org.kde.StatusNotifierItem";
constexpr auto menuInterface = "com.canonical.dbusmenu";
constexpr auto propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr auto invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr auto unknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr auto unknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
// More ids or names than a menu of a few items could have is not a request to serve.
constexpr int maxRequestedItems = 256;
// Limits both calls to the watcher. A timeout arrives as an error reply: for the registration that
// counts as a refusal, for the host query the item still counts as shown.
constexpr int watcherTimeoutMs = 5000;

// The fields are streamed in this order to give the signature (sa(iiay)ss) that the introspection
// text declares for ToolTip; reordering the stream operators would change the type on the wire.
struct SniToolTip {
    QString iconName;
    QList<SniPixmap> pixmaps;
    QString title;
    QString text;
};

// One node of GetLayout's answer: (ia{sv}av), children as variants of the same.
struct MenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<MenuLayoutItem> children;
};

// An entry of GetGroupProperties' answer and of the first list in ItemsPropertiesUpdated, sent as
// (ia{sv}).
struct MenuItemProperties {
    int id = 0;
    QVariantMap properties;
};

// An entry of the second list in ItemsPropertiesUpdated, sent as (ias). That list goes out empty
// here, but the type is still needed so that the empty array carries its proper signature.
struct MenuItemRemovedProperties {
    int id = 0;
    QStringList names;
};

QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& tip) {
    arg.beginStructure();
    arg << tip.iconName << tip.pixmaps << tip.title << tip.text;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& tip) {
    arg.beginStructure();
    arg >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
    arg.endStructure();
    return arg;
}
// A D-Bus signature cannot refer to itself, so a node cannot hold an array of its own type. Each
// child is wrapped in a variant instead, and marshalling that variant comes back to this operator
// for the child.
QDBusArgument& operator<<(QDBusArgument& arg, const MenuLayoutItem& item) {
    arg.beginStructure();
    arg << item.id << item.properties;
    // The element type is named up front so that an item without children still sends a
    // well-formed empty array of variants.
    arg.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const MenuLayoutItem& child : item.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuLayoutItem& item) {
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.beginArray();
    // The target may already hold children, and those read below are appended.
    item.children.clear();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        // The variant holds the child still in marshalled form; the cast runs this same operator
        // on it, one level deeper.
        item.children.push_back(qdbus_cast<MenuLayoutItem>(child.variant()));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemProperties& item) {
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemProperties& item) {
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemRemovedProperties& item) {
    arg.beginStructure();
    arg << item.id << item.names;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemRemovedProperties& item) {
    arg.beginStructure();
    arg >> item.id >> item.names;
    arg.endStructure();
    return arg;
}

}  // namespace

// Width, height, then the pixel bytes, which makes (iiay). The receiver has no stride or format
// field to go by, so the bytes must be tightly packed ARGB in network order, as sniPixmaps()
// produces them.
QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& pixmap) {
    arg.beginStructure();
    arg << pixmap.width << pixmap.height << pixmap.argb;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap& pixmap) {
    arg.beginStructure();
    arg >> pixmap.width >> pixmap.height >> pixmap.argb;
    arg.endStructure();
    return arg;
}
namespace {

// clang-format off
constexpr const char itemIntrospection[] = R"xml(<interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/>
<property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/>
<property name="IconThemePath" type="s" access="read"/>
<property name="IconName" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/>
<property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/>
<property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/>
<property name="Menu" type="o" access="read"/>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/>
<signal name="NewIcon"/>
<signal name="NewAttentionIcon"/>
<signal name="NewOverlayIcon"/>
<signal name="NewToolTip"/>
<signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
)xml";
// Nothing ties this text to the code: the in arguments must be kept equal to the signatures
// MenuObject::handleMessage compares with. GetGroupProperties, for example, lists "ai" and "as"
// here and is checked there as "aias".
constexpr const char menuIntrospection[] = R"xml(<interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/>
<property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/><arg name="propertyNames" type="as" direction="in"/><arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/></method>
<method name="GetGroupProperties"><arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/><arg name="properties" type="a(ia{sv})" direction="out"/></method>
<method name="GetProperty"><arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/><arg name="value" type="v" direction="out"/></method>
<method name="Event"><arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/><arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/></method>
<method name="EventGroup"><arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/></method>
<method name="AboutToShow"><arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/></method>
<method name="AboutToShowGroup"><arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/></signal>
<signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
<signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
</interface>
)xml";
// clang-format on

void registerTypes() {
    // Qt can marshal a custom type inside a QVariant only after it has been registered, lists of
    // it separately. The static initializer runs once however many items are created, and also
    // holds when two threads arrive together.
    static const bool done = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<QList<SniPixmap>>();
        qDBusRegisterMetaType<SniToolTip>();
        qDBusRegisterMetaType<MenuLayoutItem>();
        qDBusRegisterMetaType<MenuItemProperties>();
        qDBusRegisterMetaType<QList<MenuItemProperties>>();
        qDBusRegisterMetaType<MenuItemRemovedProperties>();
        qDBusRegisterMetaType<QList<MenuItemRemovedProperties>>();
        return true;
    }();
    (void)done;
}

// Sends nothing when the caller asked for no reply. The result is true so that a handler can
// return it directly: to QDBusVirtualObject that means the call has been dealt with.
bool reply(const QDBusConnection& bus, const QDBusMessage& call, const QVariantList& args = {}) {
    if (call.isReplyRequired()) bus.send(call.createReply(args));
    return true;
}

// Returns true as well, since an error reply is still an answer; false from handleMessage would
// have Qt generate an error of its own.
bool fail(const QDBusConnection& bus, const QDBusMessage& call, const char* name,
          const QString& text) {
    if (call.isReplyRequired()) bus.send(call.createErrorReply(QString::fromLatin1(name), text));
    return true;
}

// Used for a signature that does not match and also for requests above maxRequestedItems. The
// signature checks come before any access to the arguments, which is what makes plain indexing
// such as args[1] valid in the handlers.
bool wrongArguments(const QDBusConnection& bus, const QDBusMessage& call) {
    return fail(
        bus, call, invalidArgs,
        QStringLiteral("%1 takes other arguments than (%2)").arg(call.member(), call.signature()));
}

// A variant argument as sent: plain values arrive as themselves, containers as QDBusArgument.
template <typename T>
T argumentAs(const QVariant& value) {
    // A QVariant that holds a QDBusArgument is still marshalled and has to be demarshalled;
    // value<T>() alone would not unpack it.
    if (value.canConvert<QDBusArgument>()) return qdbus_cast<T>(value.value<QDBusArgument>());
    return value.value<T>();
}

// Converts in one pass. "&Quit" becomes "_Quit", and "Save && exit_now" becomes "Save &
// exit__now".
QString dbusMenuLabel(const QString& qtText) {
    // Qt marks a mnemonic with '&' ("&&" is a literal one); dbusmenu with '_' ("__").
    QString out;
    // A lower bound for the usual case: each doubled underscore makes the result one character
    // longer, and the string then grows by itself.
    out.reserve(qtText.size());
    for (qsizetype i = 0; i < qtText.size(); ++i) {
        const QChar c = qtText[i];
        if (c == u'&') {
            if (i + 1 < qtText.size() && qtText[i + 1] == u'&') {
                out += u'&';
                // Steps over the second '&' of the pair, which would otherwise be read as a
                // mnemonic mark of its own.
                ++i;
            } else {
                out += u'_';
            }
        } else if (c == u'_') {
            out += QStringLiteral("__");
        } else {
            out += c;
        }
    }
    return out;
}

// An empty name list means every property, as the dbusmenu calls that pass it define. Names the
// item does not have are left out without an error, so asking a separator for "label" gives an
// empty map.
QVariantMap filtered(const QVariantMap& properties, const QStringList& names) {
    if (names.isEmpty()) return properties;
    QVariantMap out;
    for (const QString& name : names) {
        auto it = properties.find(name);
        if (it != properties.end()) out.insert(name, *it);
    }
    return out;
}

}  // namespace

// Renders the icon once per usable size, for hosts that cannot find it by name. A null icon gives
// an empty list, and so does one whose available sizes are all above 64 pixels on a side.
QList<SniPixmap> sniPixmaps(const QIcon& icon) {
    QList<SniPixmap> out;
    QList<QSize> sizes = icon.availableSizes();
    // An icon may report no fixed sizes, for instance when it is scalable, so common tray sizes
    // are tried instead.
    if (sizes.isEmpty()) sizes = {QSize(16, 16), QSize(22, 22), QSize(32, 32), QSize(48, 48)};
    for (const QSize& size : sizes) {
        if (size.width() < 1 || size.height() < 1 || size.width() > 64 || size.height() > 64)
            continue;
        const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        // The dimensions come from the image and not from the requested size, because QIcon may
        // return a pixmap of another size. The byte array has to match what was really rendered:
        // 22 by 22 takes 22 * 22 * 4 = 1936 bytes.
        SniPixmap pixmap{image.width(), image.height(), {}};
        pixmap.argb.resize(qsizetype(image.width()) * image.height() * 4);
        auto* out32 = reinterpret_cast<uchar*>(pixmap.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                // QRgb is a native integer of the form 0xAARRGGBB, so its byte order in memory
                // depends on the machine. Written big-endian, 0x80FF0000 always becomes the bytes
                // 80 FF 00 00: alpha, red, green, blue.
                qToBigEndian<quint32>(line[x], out32);
                out32 += 4;
            }
        }
        out.push_back(std::move(pixmap));
    }
    return out;
}

// Gives a position only when it can be used for placing something. (0, 0) is taken as "no
// position", and a point that lies on no screen is dropped too; the signals then carry nullopt and
// the receiver has to choose a place itself.
std::optional<QPoint> sniClickPosition(int x, int y) {
    if (x == 0 && y == 0) return std::nullopt;
    const QPoint point(x, y);
    if (!QGuiApplication::screenAt(point)) return std::nullopt;
    return point;
}

// org.kde.StatusNotifierItem at /StatusNotifierItem.
class StatusNotifierItem::ItemObject final : public QDBusVirtualObject {
  public:
    explicit ItemObject(StatusNotifierItem& owner) : QDBusVirtualObject(&owner), owner_(owner) {}

    // Built afresh on each call from the owner's current values, so a setter only has to store its
    // value and signal. The C++ type of each value decides its D-Bus type and must agree with the
    // introspection text: the menu path is a QDBusObjectPath because a plain string would go out
    // as "s" and not "o".
    QVariantMap properties() const {
        SniToolTip tip;
        tip.title = owner_.toolTip_;
        return {
            {QStringLiteral("Category"), QStringLiteral("ApplicationStatus")},
            {QStringLiteral("Id"), QStringLiteral("vorlent")},
            {QStringLiteral("Title"), QStringLiteral("Vorlent")},
            {QStringLiteral("Status"), QStringLiteral("Active")},
            {QStringLiteral("WindowId"), 0},
            {QStringLiteral("IconThemePath"), QString()},
            {QStringLiteral("IconName"), owner_.iconName_},
            {QStringLiteral("IconPixmap"), QVariant::fromValue(owner_.pixmaps_)},
            {QStringLiteral("OverlayIconName"), QString()},
            {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(QList<SniPixmap>())},
            {QStringLiteral("AttentionIconName"), QString()},
            {QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(QList<SniPixmap>())},
            {QStringLiteral("AttentionMovieName"), QString()},
            {QStringLiteral("ToolTip"), QVariant::fromValue(tip)},
            {QStringLiteral("ItemIsMenu"), false},
            {QStringLiteral("Menu"),
             QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(menuPath)))},
        };
    }

    QString introspect(const QString&) const override {
        return QString::fromLatin1(itemIntrospection);
    }

    // Sorts by interface first, then by member. Every path ends in a reply or an error and returns
    // true.
    bool handleMessage(const QDBusMessage& call, const QDBusConnection& bus) override {
        const QString iface = call.interface();
        const QString member = call.member();
        const QVariantList args = call.arguments();
        if (iface == QLatin1String(propertiesInterface))
            return handleProperties(call, bus, QLatin1String(itemInterface), properties());
        // D-Bus allows a method call without an interface, so an empty one is accepted and matched
        // by member name alone.
        if (!iface.isEmpty() && iface != QLatin1String(itemInterface))
            return fail(bus, call, unknownMethod, QStringLiteral("No interface %1").arg(iface));
        const bool isPoint = member == QLatin1String("Activate") ||
                             member == QLatin1String("SecondaryActivate") ||
                             member == QLatin1String("ContextMenu");
        if (isPoint) {
            if (call.signature() != QLatin1String("ii")) return wrongArguments(bus, call);
            const auto position = sniClickPosition(args[0].toInt(), args[1].toInt());
            reply(bus, call);
            // After the reply: what the click opens may take a while to show.
            QPointer<StatusNotifierItem> owner(&owner_);
            // The member name and position are copied into the lambda because the message is gone
            // when it runs. The owner may be gone by then as well, hence the QPointer in place of
            // a reference.
            QTimer::singleShot(0, &owner_, [owner, member, position] {
                if (!owner) return;
                if (member == QLatin1String("Activate"))
                    Q_EMIT owner->activated(position);
                else if (member == QLatin1String("SecondaryActivate"))
                    Q_EMIT owner->secondaryActivated(position);
                else
                    Q_EMIT owner->contextMenuRequested(position);
            });
            return true;
        }
        if (member == QLatin1String("Scroll")) {
            if (call.signature() != QLatin1String("is")) return wrongArguments(bus, call);
            // Lowercased first, so "Vertical" and "vertical" are both accepted.
            const QString orientation = args[1].toString().toLower();
            if (orientation != QLatin1String("vertical") &&
                orientation != QLatin1String("horizontal"))
                return fail(bus, call, invalidArgs, QStringLiteral("Unknown scroll orientation"));
            return reply(bus, call);  // scrolling over the icon changes nothing
        }
        return fail(bus, call, unknownMethod, QStringLiteral("No method %1").arg(member));
    }

    // Answers org.freedesktop.DBus.Properties for both objects; MenuObject passes its own
    // interface name and map. It is static because everything it needs comes in as arguments.
    static bool handleProperties(const QDBusMessage& call, const QDBusConnection& bus,
                                 QLatin1String ownInterface, const QVariantMap& properties) {
        const QString member = call.member();
        const QVariantList args = call.arguments();
        if (member == QLatin1String("Get")) {
            if (call.signature() != QLatin1String("ss")) return wrongArguments(bus, call);
            if (args[0].toString() != ownInterface)
                return fail(bus, call, invalidArgs, QStringLiteral("No such interface"));
            auto it = properties.find(args[1].toString());
            if (it == properties.end())
                return fail(bus, call, unknownProperty, QStringLiteral("No such property"));
            // Get is declared to return a variant. Without the QDBusVariant wrapper the bare value
            // would be sent, with signature "s" where the caller expects "v".
            return reply(bus, call, {QVariant::fromValue(QDBusVariant(*it))});
        }
        if (member == QLatin1String("GetAll")) {
            if (call.signature() != QLatin1String("s")) return wrongArguments(bus, call);
            // Unlike Get, GetAll also takes an empty interface name, and answers with the one
            // interface served here.
            if (args[0].toString() != ownInterface && !args[0].toString().isEmpty())
                return fail(bus, call, invalidArgs, QStringLiteral("No such interface"));
            return reply(bus, call, {properties});
        }
        if (member == QLatin1String("Set"))
            return fail(bus, call, "org.freedesktop.DBus.Error.PropertyReadOnly",
                        QStringLiteral("Properties are read-only"));
        return fail(bus, call, unknownMethod, QStringLiteral("No method %1").arg(member));
    }

  private:
    StatusNotifierItem& owner_;
};

// com.canonical.dbusmenu at /MenuBar: the menu's actions, id = position + 1 (0 is the root).
class StatusNotifierItem::MenuObject final : public QDBusVirtualObject {
  public:
    // Follows the actions the menu already has; those added later are picked up by eventFilter.
    // The menu is not owned and may be null or be deleted first, in which case the object goes on
    // answering with a root that has no items.
    MenuObject(StatusNotifierItem& owner, QMenu* menu)
        : QDBusVirtualObject(&owner), owner_(owner), menu_(menu), watchedMenu_(menu) {
        flush_.setSingleShot(true);
        // A zero interval fires once control is back in the event loop, so several changes made in
        // one go leave as one signal.
        flush_.setInterval(0);
        QObject::connect(&flush_, &QTimer::timeout, this, [this] { flushChanges(); });
        if (menu_) {
            menu_->installEventFilter(this);
            for (QAction* action : menu_->actions()) follow(action);
        }
    }

    // Ids are positions, so they shift when an action is inserted or removed. With three actions,
    // id 3 gives actions[2], while 4 gives null. The root, id 0, also gives null and must be
    // handled by the caller, as known() does.
    QAction* action(int id) const {
        if (!menu_ || id < 1) return nullptr;
        const QList<QAction*> actions = menu_->actions();
        return id <= actions.size() ? actions[id - 1] : nullptr;
    }
    bool known(int id) const { return id == 0 || action(id); }

    // A separator has no label or enabled state, only its type. Visibility is sent for both kinds,
    // since hidden actions stay in the layout and keep their ids.
    static QVariantMap itemProperties(const QAction* action) {
        QVariantMap props;
        if (action->isSeparator()) {
            props.insert(QStringLiteral("type"), QStringLiteral("separator"));
        } else {
            props.insert(QStringLiteral("label"), dbusMenuLabel(action->text()));
            props.insert(QStringLiteral("enabled"), action->isEnabled());
        }
        props.insert(QStringLiteral("visible"), action->isVisible());
        return props;
    }
    // The root has no QAction, so its single property is made up here. An id outside the menu
    // gives an empty map.
    QVariantMap propertiesOf(int id) const {
        if (id == 0) return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
        const QAction* a = action(id);
        return a ? itemProperties(a) : QVariantMap();
    }

    // The tree is two levels deep: the root and its actions. Depth 0 returns the item alone, 1
    // adds the actions, and a negative depth means no limit and is passed on as -1. For a root
    // request with depth 1, each child is built with depth 0 and ends there.
    MenuLayoutItem layout(int id, int depth, const QStringList& names) const {
        MenuLayoutItem item{id, filtered(propertiesOf(id), names), {}};
        if (id != 0 || depth == 0 || !menu_) return item;
        const int count = int(menu_->actions().size());
        for (int child = 1; child <= count; ++child)
            item.children.push_back(layout(child, depth < 0 ? -1 : depth - 1, names));
        return item;
    }

    QString introspect(const QString&) const override {
        return QString::fromLatin1(menuIntrospection);
    }

    bool handleMessage(const QDBusMessage& call, const QDBusConnection& bus) override {
        const QString iface = call.interface();
        const QString member = call.member();
        const QString sig = call.signature();
        const QVariantList args = call.arguments();
        if (iface == QLatin1String(propertiesInterface)) {
            const QVariantMap props{
                {QStringLiteral("Version"), 3u},
                {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
                {QStringLiteral("Status"), QStringLiteral("normal")},
                {QStringLiteral("IconThemePath"), QStringList()},
            };
            return ItemObject::handleProperties(call, bus, QLatin1String(menuInterface), props);
        }
        if (!iface.isEmpty() && iface != QLatin1String(menuInterface))
            return fail(bus, call, unknownMethod, QStringLiteral("No interface %1").arg(iface));
        if (member == QLatin1String("GetLayout")) {
            if (sig != QLatin1String("iias")) return wrongArguments(bus, call);
            const int parent = args[0].toInt();
            const QStringList names = args[2].toStringList();
            if (!known(parent)) return unknownItem(bus, call, parent);
            if (names.size() > maxRequestedItems) return wrongArguments(bus, call);
            // The layout is read live, while revision_ rises only when flushChanges runs. An
            // action added a moment ago can thus be in this answer under the old number; the
            // LayoutUpdated that follows carries a higher one, so the host knows to ask again.
            return reply(bus, call,
                         {revision_, QVariant::fromValue(layout(parent, args[1].toInt(), names))});
        }
        if (member == QLatin1String("GetGroupProperties")) {
            if (sig != QLatin1String("aias")) return wrongArguments(bus, call);
            const QList<int> ids = argumentAs<QList<int>>(args[0]);
            const QStringList names = args[1].toStringList();
            if (ids.size() > maxRequestedItems || names.size() > maxRequestedItems)
                return wrongArguments(bus, call);
            QList<MenuItemProperties> out;
            // An empty list asks for every item.
            QList<int> wanted = ids;
            // Covers the root as well: with three actions the ids are 0 to 3. Without a menu
            // nothing is listed.
            if (wanted.isEmpty())
                for (int id = 0; menu_ && id <= menu_->actions().size(); ++id) wanted << id;
            // Unknown ids are skipped, as this reply has no field to report them in.
            for (int id : wanted)
                if (known(id)) out.push_back({id, filtered(propertiesOf(id), names)});
            return reply(bus, call, {QVariant::fromValue(out)});
        }
        if (member == QLatin1String("GetProperty")) {
            if (sig != QLatin1String("is")) return wrongArguments(bus, call);
            const int id = args[0].toInt();
            if (!known(id)) return unknownItem(bus, call, id);
            const QVariantMap props = propertiesOf(id);
            auto it = props.find(args[1].toString());
            if (it == props.end())
                return fail(bus, call, unknownProperty, QStringLiteral("No such property"));
            return reply(bus, call, {QVariant::fromValue(QDBusVariant(*it))});
        }
        if (member == QLatin1String("Event")) {
            if (sig != QLatin1String("isvu")) return wrongArguments(bus, call);
            const int id = args[0].toInt();
            if (!known(id)) return unknownItem(bus, call, id);
            reply(bus, call);
            // Runs after the reply has been handed to the bus, and the action itself is put off
            // further still, to the event loop.
            event(id, args[1].toString());
            return true;
        }
        if (member == QLatin1String("EventGroup")) {
            if (sig != QLatin1String("a(isvu)")) return wrongArguments(bus, call);
            const QDBusArgument list = args[0].value<QDBusArgument>();
            QList<int> errors;
            QList<QPair<int, QString>> events;
            list.beginArray();
            while (!list.atEnd() && events.size() + errors.size() <= maxRequestedItems) {
                int id = 0;
                QString eventId;
                QDBusVariant data;
                uint timestamp = 0;
                list.beginStructure();
                list >> id >> eventId >> data >> timestamp;
                list.endStructure();
                if (known(id))
                    events.push_back({id, eventId});
                else
                    errors.push_back(id);
            }
            // The whole call fails only when none of the ids exists. With three actions, events
            // for 2 and 99 are answered with the error list [99], and the event for 2 is carried
            // out.
            if (events.isEmpty() && !errors.isEmpty())
                return unknownItem(bus, call, errors.front());
            reply(bus, call, {QVariant::fromValue(errors)});
            // The events were collected first so that the reply goes out before any of them has an
            // effect.
            for (const auto& [id, eventId] : events) event(id, eventId);
            return true;
        }
        if (member == QLatin1String("AboutToShow")) {
            if (sig != QLatin1String("i")) return wrongArguments(bus, call);
            const int id = args[0].toInt();
            if (!known(id)) return unknownItem(bus, call, id);
            // Only the root has contents to refresh. Slots connected directly to the menu's signal
            // have run by the time the reply is sent, but the answer is still false: what they
            // changed is announced by a signal once flush_ fires.
            if (id == 0) aboutToShow();
            return reply(bus, call, {false});
        }
        if (member == QLatin1String("AboutToShowGroup")) {
            if (sig != QLatin1String("ai")) return wrongArguments(bus, call);
            const QList<int> ids = argumentAs<QList<int>>(args[0]);
            if (ids.size() > maxRequestedItems) return wrongArguments(bus, call);
            QList<int> errors;
            for (int id : ids) {
                if (!known(id))
                    errors << id;
                else if (id == 0)
                    aboutToShow();
            }
            // The first list, of items needing an update, stays empty for the same reason that
            // AboutToShow answers false.
            return reply(bus, call,
                         {QVariant::fromValue(QList<int>()), QVariant::fromValue(errors)});
        }
        return fail(bus, call, unknownMethod, QStringLiteral("No method %1").arg(member));
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Compared as a QObject: the menu sends ActionRemoved while it is being destroyed, when
        // it is no longer a QMenu.
        if (watched == watchedMenu_ &&
            (event->type() == QEvent::ActionAdded || event->type() == QEvent::ActionRemoved)) {
            if (event->type() == QEvent::ActionAdded)
                follow(static_cast<QActionEvent*>(event)->action());
            layoutChanged_ = true;
            flush_.start();
        }
        // The menu must still handle the event itself; true would swallow it.
        return false;
    }

  private:
    static bool unknownItem(const QDBusConnection& bus, const QDBusMessage& call, int id) {
        return fail(bus, call, invalidArgs, QStringLiteral("No menu item %1").arg(id));
    }

    // Reports changes of one action. The id is looked up when the change happens, not when the
    // connection is made, because positions move. An action taken out of the menu but still alive
    // stays connected; indexOf then gives -1, the id becomes 0, and the change is ignored.
    void follow(QAction* action) {
        QObject::connect(action, &QAction::changed, this, [this, action] {
            if (!menu_) return;
            const int id = int(menu_->actions().indexOf(action)) + 1;
            if (id < 1) return;
            // Each id is listed once, however many times its action changes before the flush.
            if (!changed_.contains(id)) changed_ << id;
            flush_.start();
        });
    }

    // Sends either LayoutUpdated or ItemsPropertiesUpdated, never both. After a change of layout
    // the collected ids may point at other actions, and the host fetches the items anew anyway, so
    // they are dropped.
    void flushChanges() {
        const QString path = QString::fromLatin1(menuPath);
        const QString iface = QString::fromLatin1(menuInterface);
        if (layoutChanged_) {
            layoutChanged_ = false;
            changed_.clear();
            ++revision_;
            QDBusMessage signal =
                QDBusMessage::createSignal(path, iface, QStringLiteral("LayoutUpdated"));
            // The second argument is the parent whose children changed: 0, the root, as no other
            // item has children.
            signal << revision_ << 0;
            owner_.bus_.send(signal);
            return;
        }
        QList<MenuItemProperties> updated;
        for (int id : changed_)
            if (known(id)) updated.push_back({id, propertiesOf(id)});
        changed_.clear();
        if (updated.isEmpty()) return;
        QDBusMessage signal =
            QDBusMessage::createSignal(path, iface, QStringLiteral("ItemsPropertiesUpdated"));
        signal << QVariant::fromValue(updated)
               << QVariant::fromValue(QList<MenuItemRemovedProperties>());
        owner_.bus_.send(signal);
    }

    void aboutToShow() {
        // What the menu says (the clean's count and reason) is brought up to date before it
        // shows; any change goes out as ItemsPropertiesUpdated.
        if (menu_) Q_EMIT menu_->aboutToShow();
    }

    void event(int id, const QString& eventId) {
        if (eventId != QLatin1String("clicked")) return;  // hovered, opened, closed
        if (id == 0) return;
        // The id is resolved at once, while it still means the item the user clicked; by the time
        // the timer fires an insertion may have shifted the positions. The QPointer covers an
        // action deleted in between.
        QPointer<QAction> target = action(id);
        // After the reply has gone: Quit would otherwise end the app before it answers.
        QTimer::singleShot(0, this, [target] {
            // Checked when the timer fires, because the action may have been disabled or hidden
            // since the host drew its menu.
            if (target && target->isEnabled() && target->isVisible() && !target->isSeparator())
                target->trigger();
        });
    }

    StatusNotifierItem& owner_;
    QPointer<QMenu> menu_;
    QPointer<QObject> watchedMenu_;
    QTimer flush_;
    // Ids waiting for the next flush. They hold only as long as the layout does, which is why
    // flushChanges clears them when layoutChanged_ is set.
    QList<int> changed_;
    bool layoutChanged_ = false;
    // Goes up by one per flushed layout change, not per action: three actions added in one go take
    // it from 1 to 2.
    uint revision_ = 1;
};

// Prepares everything without touching the bus; that is left to publish(). The service name is
// built from the process id and a counter, so the first item of process 4242 is
// org.kde.StatusNotifierItem-4242-1 and a second one in the same process ends in -2.
StatusNotifierItem::StatusNotifierItem(QMenu* menu, QDBusConnection bus, QObject* parent)
    : QObject(parent), menu_(menu), bus_(std::move(bus)) {
    registerTypes();
    static std::atomic<int> instances{0};
    serviceName_ =
        QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++instances);
    item_ = new ItemObject(*this);
    menuObject_ = new MenuObject(*this, menu);
}

// The two objects are QObject children and are deleted after this body, when the members are
// already gone. Taking them off the bus here keeps calls from reaching them in that state.
StatusNotifierItem::~StatusNotifierItem() {
    if (!published_) return;
    bus_.unregisterObject(QString::fromLatin1(itemPath));
    bus_.unregisterObject(QString::fromLatin1(menuPath));
    bus_.unregisterService(serviceName_);
}

// Asks the bus daemon and waits for its answer. The interface pointer is checked because a
// connection that is not up has none.
bool StatusNotifierItem::watcherPresent(const QDBusConnection& bus) {
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(QString::fromLatin1(watcherService));
}

// Objects come first, then the name, then the watcher, because a host may read the properties as
// soon as it learns the name. A failure undoes the earlier steps and leaves published_ false, so
// the call can be repeated. True means the item is on the bus, not that a host shows it; that is
// told through registeredChanged.
bool StatusNotifierItem::publish() {
    if (published_) return true;
    if (!bus_.isConnected()) return false;
    // The menu path is tried only when the item path was taken, so on this failure the menu object
    // is not registered and just the item path needs undoing.
    if (!bus_.registerVirtualObject(QString::fromLatin1(itemPath), item_) ||
        !bus_.registerVirtualObject(QString::fromLatin1(menuPath), menuObject_)) {
        bus_.unregisterObject(QString::fromLatin1(itemPath));
        return false;
    }
    if (!bus_.registerService(serviceName_)) {
        bus_.unregisterObject(QString::fromLatin1(itemPath));
        bus_.unregisterObject(QString::fromLatin1(menuPath));
        return false;
    }
    published_ = true;
    // Set up before the check for a running watcher below, so that one starting in between is not
    // missed. An owner change covers both arrival and departure; on departure the new owner is
    // empty.
    watcher_ = new QDBusServiceWatcher(QString::fromLatin1(watcherService), bus_,
                                       QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                // A watcher that went knows nothing of us; a new one (or a restarted one)
                // has to be told again.
                accepted_ = false;
                setRegistered(false);
                if (!newOwner.isEmpty()) registerWithWatcher();
            });
    // Hosts come and go behind the watcher: a panel that starts after us, or restarts.
    // StatusNotifierHostUnregistered is KDE's, beyond the protocol; other watchers never send it.
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        bus_.connect(QString::fromLatin1(watcherService), QStringLiteral("/StatusNotifierWatcher"),
                     QString::fromLatin1(watcherService), QString::fromLatin1(signal), this,
                     SLOT(checkHost()));
    // Without a watcher the item stays published and waits; the owner change above registers it
    // when one appears.
    if (watcherPresent(bus_)) registerWithWatcher();
    return true;
}

// Asynchronous, so a slow watcher does not block the application. Acceptance alone does not make
// the item registered: checkHost() then asks whether anything displays it.
void StatusNotifierItem::registerWithWatcher() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(watcherService), QStringLiteral("/StatusNotifierWatcher"),
        QString::fromLatin1(watcherService), QStringLiteral("RegisterStatusNotifierItem"));
    call << serviceName_;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, watcherTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* self) {
                self->deleteLater();
                // A refusal is told even when the item was not registered before: whoever
                // waits for the answer falls back on it.
                if (self->isError()) {
                    accepted_ = false;
                    registered_ = false;
                    Q_EMIT registeredChanged(false);
                    return;
                }
                accepted_ = true;
                checkHost();
            });
}

// Called after the watcher accepts the item and again whenever a host comes or goes. Before
// acceptance it does nothing, as the acceptance itself leads here.
void StatusNotifierItem::checkHost() {
    if (!accepted_) return;
    QDBusMessage get = QDBusMessage::createMethodCall(
        QString::fromLatin1(watcherService), QStringLiteral("/StatusNotifierWatcher"),
        QString::fromLatin1(propertiesInterface), QStringLiteral("Get"));
    get << QString::fromLatin1(watcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(get, watcherTimeoutMs), this);
    connect(
        pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* self) {
            self->deleteLater();
            if (!accepted_) return;  // the watcher left while we asked
            // A watcher that took the item but cannot say whether a host shows it is
            // taken at its word: falling back would put up a second icon where it does.
            bool shown = true;
            const QDBusMessage reply = self->reply();
            if (reply.type() == QDBusMessage::ReplyMessage) {
                // Each step tolerates a missing or odd value: an empty argument list gives an
                // invalid QVariant, whose type is not Bool, and shown keeps its default.
                const QVariant value = reply.arguments().value(0).value<QDBusVariant>().variant();
                if (value.typeId() == QMetaType::Bool) shown = value.toBool();
            }
            if (shown) {
                setRegistered(true);
                return;
            }
            // Told even when nothing changed: whoever waits for the answer falls back.
            registered_ = false;
            Q_EMIT registeredChanged(false);
        });
}

// Signals only a real change. The refusal and "no host" paths bypass it on purpose, because they
// must emit false even when registered_ is already false.
void StatusNotifierItem::setRegistered(bool registered) {
    if (registered == registered_) return;
    registered_ = registered;
    Q_EMIT registeredChanged(registered);
}

// For signals without arguments, which tell the host to read the property again. Before publish()
// nothing is sent, and nothing is lost, since properties() reads the stored values on request.
void StatusNotifierItem::emitItemSignal(const char* name) {
    if (!published_) return;
    bus_.send(QDBusMessage::createSignal(QString::fromLatin1(itemPath),
                                         QString::fromLatin1(itemInterface),
                                         QString::fromLatin1(name)));
}

// Both forms are kept, and the host picks one: the name is empty for an icon that does not come
// from a theme, and the pixmaps then carry the image. They must be stored before the signal, which
// makes hosts read them back.
void StatusNotifierItem::setIcon(const QIcon& icon) {
    iconName_ = icon.name();
    pixmaps_ = sniPixmaps(icon);
    emitItemSignal("NewIcon");
}

void StatusNotifierItem::setToolTip(const QString& title) {
    // Setting the same text again causes no bus traffic, so callers may do so freely.
    if (title == toolTip_) return;
    toolTip_ = title;
    emitItemSignal("NewToolTip");
}

}  // namespace vorlent::app
