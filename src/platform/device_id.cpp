/*
 * Derives a stable machine name from a network adapter: adapters are sorted by name, loopbacks are
 * passed over, and the first non-zero six-byte address becomes a decimal id. The result is worked
 * out once and kept for the process.
 */
#include "platform/device_id.h"

#include "platform/deployment.h"

#include <QList>
#include <QNetworkInterface>

#include <algorithm>
#include <mutex>

namespace velmora::platform {

// The mask keeps the low 48 bits; 0x0102 gives "DESKTOP-258".
std::string device_id_from_address(std::uint64_t address48) {
    return "DESKTOP-" + std::to_string(address48 & 0xFFFFFFFFFFFFull);
}

namespace {

std::optional<std::uint64_t> parse_mac(const QString& text) {
    // "AA:BB:CC:DD:EE:FF"; anything else (tunnels, empty) is no address.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 6) return std::nullopt;
    std::uint64_t v = 0;
    for (const QString& p : parts) {
        bool ok = false;
        const uint b = p.toUInt(&ok, 16);
        if (!ok || b > 0xFF) return std::nullopt;
        // The first byte ends up highest: 00:00:00:00:01:02 becomes 1 * 256 + 2 = 258.
        v = (v << 8) | b;
    }
    return v;
}

std::optional<std::string> read_hardware_id() {
    QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    // Sorting makes the choice independent of the order in which the system lists adapters.
    std::sort(all.begin(), all.end(), [](const QNetworkInterface& a, const QNetworkInterface& b) {
        return a.name() < b.name();
    });
    for (const QNetworkInterface& i : all) {
        if (i.flags().testFlag(QNetworkInterface::IsLoopBack) ||
            i.type() == QNetworkInterface::Loopback)
            continue;
        auto mac = parse_mac(i.hardwareAddress());
        if (mac && *mac != 0) return device_id_from_address(*mac);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> hardware_device_id() {
    static std::once_flag once;
    static std::optional<std::string> id;
    // A nullopt is kept as well, so an adapter that appears later is not noticed until the next
    // start.
    std::call_once(once, [] { id = read_hardware_id(); });
    return id;
}

}  // namespace velmora::platform
