// Stored settings records of any text: the readers give a record, never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/db.h"
#include "store/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::store;
    // Built once and kept for later inputs, which saves creating and migrating the schema each
    // time.
    static DbPtr db = [] {
        auto d = get_db(":memory:");
        init_db(*d);
        migrate_db(*d);
        return d;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // One input goes under all three keys, so each reader meets text meant for another, such as an
    // array or number where it needs an object.
    for (const char* key : {"business", "services", "printer_setting"}) set_setting(*db, key, text);
    if (!get_business_settings(*db).is_object()) std::abort();
    if (!get_services(*db).is_object()) std::abort();
    if (!get_printer_setting(*db).is_object()) std::abort();
    return 0;
}
