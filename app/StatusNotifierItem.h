#pragma once
// The tray item as a StatusNotifierItem on the session bus, with its menu exported over the
// dbusmenu protocol. Qt's own tray icon speaks the same protocol but keeps the position a host
// passes with a click to itself; the popover needs it to open at the icon on hosts that report
// no icon geometry (all of them).
//
// Everything that arrives over the bus is checked: a call with the wrong signature, an unknown
// menu item or a position off every screen is answered with an error or ignored, never acted on.

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <optional>

class QAction;
class QDBusMessage;
class QDBusServiceWatcher;
class QMenu;

namespace vorlent::app {

// One pixmap of an IconPixmap property: width, height and ARGB32 pixels in network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;
};
// The pixmaps a host gets for `icon` (sizes 16 to 64 where the icon has them).
QList<SniPixmap> sniPixmaps(const QIcon& icon);

// A position a host passed with a click, if it is one: hosts send (0, 0) when they do not know,
// and a point on no screen would place the popover nowhere.
std::optional<QPoint> sniClickPosition(int x, int y);

class StatusNotifierItem : public QObject {
    Q_OBJECT
  public:
    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* itemPath = "/StatusNotifierItem";
    static constexpr const char* menuPath = "/MenuBar";

    // `menu` is exported as it is and followed as its actions change; it must outlive this.
    StatusNotifierItem(QMenu* menu, QDBusConnection bus, QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // Claims the item's bus name, exports the objects and registers with the watcher, now and
    // whenever a watcher appears. False when the bus refuses the name or the objects.
    bool publish();
    // Whether a watcher accepted the item (and has not left since) and a host shows what the
    // watcher holds. A watcher alone shows nothing: kded, started on demand by a KDE program
    // in another desktop, runs one with no panel behind it.
    bool isRegistered() const { return registered_; }
    QString serviceName() const { return serviceName_; }

    void setIcon(const QIcon& icon);
    // An empty title shows no tooltip.
    void setToolTip(const QString& title);

    // Whether a watcher is on `bus` now.
    static bool watcherPresent(const QDBusConnection& bus);

  Q_SIGNALS:
    // Activate(x, y): the click's position when the host gave a usable one.
    void activated(std::optional<QPoint> position);
    void secondaryActivated(std::optional<QPoint> position);
    // ContextMenu(x, y): a host that draws no menu itself asks the item to.
    void contextMenuRequested(std::optional<QPoint> position);
    // A watcher accepted the item where a host shows it, refused it (or did not answer in
    // time), has no host, or left the bus.
    void registeredChanged(bool registered);

  private Q_SLOTS:
    void checkHost();

  private:
    class ItemObject;
    class MenuObject;
    friend class ItemObject;
    friend class MenuObject;

    void registerWithWatcher();
    void setRegistered(bool registered);
    void emitItemSignal(const char* name);

    QPointer<QMenu> menu_;
    QDBusConnection bus_;
    QString serviceName_;
    ItemObject* item_ = nullptr;
    MenuObject* menuObject_ = nullptr;
    QDBusServiceWatcher* watcher_ = nullptr;
    bool published_ = false;
    bool accepted_ = false;  // by the watcher now on the bus
    bool registered_ = false;
    QIcon icon_;
    QString iconName_;
    QList<SniPixmap> pixmaps_;
    QString toolTip_;
};

}  // namespace vorlent::app
