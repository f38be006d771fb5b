// A pull answer's body, read and merged into a fresh in-memory database.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/db.h"
#include "sync/pull_reader.h"
#include "sync/engine.h"
#include "sync/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        velmora::sync::set_log_stdout(false);
        return true;
    }();
    (void)quiet;
    using namespace velmora;
    sync::PullResult r;
    if (!sync::read_pull_answer(std::string_view(reinterpret_cast<const char*>(data), size), r)) return 0;
    auto db = store::get_db(":memory:");
    store::init_db(*db);
    store::migrate_db(*db);
    try {
        sync::apply_pull_events(*db, r.events, 0, 3);
    } catch (const std::invalid_argument&) {
        // an answer that cannot be read changes nothing
    }
    return 0;
}
