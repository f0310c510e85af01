/*
 * Gathers what GNOME and KDE say about animations and turns it into one yes or no. Each source
 * yields an empty optional when it cannot be read, so only a clear request from either desktop
 * turns motion off.
 */
#include "ReducedMotion.h"

#include <QFileInfo>
#include <QSettings>

#include "vorlent/Paths.h"
#include "vorlent/Shell.h"

namespace vorlent::app {

bool reducedMotion(std::optional<bool> gnomeEnableAnimations,
                   std::optional<double> kdeAnimationFactor) {
    if (gnomeEnableAnimations && !*gnomeEnableAnimations) return true;
    if (kdeAnimationFactor && *kdeAnimationFactor <= 0.0) return true;
    return false;
}

// Trimming drops the newline that ends the tool's output, so true plus a line break still reads as
// true. Other text gives no answer.
std::optional<bool> parseGSettingsBool(const QString& output) {
    const QString value = output.trimmed();
    if (value == QLatin1String("true")) return true;
    if (value == QLatin1String("false")) return false;
    return std::nullopt;
}

std::optional<double> kdeAnimationFactor(const QString& kdeglobalsPath) {
    if (!QFileInfo::exists(kdeglobalsPath)) return std::nullopt;
    QSettings settings(kdeglobalsPath, QSettings::IniFormat);
    const QVariant value = settings.value(QStringLiteral("KDE/AnimationDurationFactor"));
    if (!value.isValid()) return std::nullopt;
    bool ok = false;
    // Parsed with a point as decimal sign whatever the locale: 0 asks for reduced motion, 0.5 does
    // not, and text that is no number counts as nothing said.
    const double factor = value.toString().toDouble(&ok);
    return ok ? std::optional<double>(factor) : std::nullopt;
}

bool desktopPrefersReducedMotion() {
    std::optional<bool> gnome;
    static const std::string gsettings = "/usr/bin/gsettings";
    if (QFileInfo(QString::fromStdString(gsettings)).isExecutable()) {
        const auto result =
            Shell::run(gsettings, {"get", "org.gnome.desktop.interface", "enable-animations"},
                       std::chrono::milliseconds(1000));
        if (!result.failed()) gnome = parseGSettingsBool(QString::fromStdString(result.value));
    }
    const QString kdeglobals =
        QString::fromStdString((Paths::configHome() / "kdeglobals").string());
    return reducedMotion(gnome, kdeAnimationFactor(kdeglobals));
}

}  // namespace vorlent::app
