/*
 * Compresses finished PDF pages on a shared pool of threads and swaps the results into the libharu
 * document before it is saved. PageDeflater::add copies a page's content into a Job, send posts
 * jobs in batches, and install waits for them and replaces the page streams. Workers touch only
 * the strings and flag of a Job; every libharu call stays on the caller's thread. jobs_ owns the
 * jobs while unsent_ and the workers hold plain pointers, so jobs_ may be cleared only after wait.
 */
#include "output/page_deflate.h"

#include <hpdf_objects.h>
#include <hpdf_pages.h>
#include <hpdf_streams.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <thread>

namespace velmora::output {

namespace {

// What libharu writes for a compressed stream's filter: it drops the entry
// from a stream it does not compress itself, so the page writes it here.
HPDF_STATUS write_flate_filter(HPDF_Dict, HPDF_Stream stream) {
    return HPDF_Stream_WriteStr(stream, "/Filter [ /FlateDecode ]\012");
}

// One compressor a thread, reset between pages: setting one up is what made
// libharu's own way slow. Its settings are libharu's, so the bytes are too.
class ThreadDeflate {
public:
    // zs_ is declared before ready_, so it is already zeroed when deflateInit reads its allocator
    // fields.
    ThreadDeflate() : ready_(deflateInit(&zs_, Z_DEFAULT_COMPRESSION) == Z_OK) {}
    ~ThreadDeflate() {
        if (ready_) deflateEnd(&zs_);
    }
    ThreadDeflate(const ThreadDeflate&) = delete;
    ThreadDeflate& operator=(const ThreadDeflate&) = delete;

    bool pack(std::string& raw, std::string& out) {
        if (!ready_ || deflateReset(&zs_) != Z_OK) return false;
        // deflateBound gives room for the worst case, so one deflate call with Z_FINISH can
        // complete the stream; total_out then gives the real length.
        out.resize(deflateBound(&zs_, static_cast<uLong>(raw.size())));
        zs_.next_in = reinterpret_cast<Bytef*>(raw.data());
        zs_.avail_in = static_cast<uInt>(raw.size());
        zs_.next_out = reinterpret_cast<Bytef*>(out.data());
        zs_.avail_out = static_cast<uInt>(out.size());
        if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) return false;
        out.resize(zs_.total_out);
        return true;
    }

private:
    z_stream zs_{};
    bool ready_;
};

}  // namespace

struct PdfWorkers::State {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    std::vector<std::thread> threads;
};

PdfWorkers& PdfWorkers::shared() {
    // A few, leaving cores to the drawing and to whatever feeds it.
    static PdfWorkers workers([] {
        const unsigned cores = std::thread::hardware_concurrency();
        // 8 cores give 4 threads, 6 give 3, and 4 or fewer give 1, as does a count of 0, meaning
        // unknown.
        return cores > 4 ? std::min(cores - 3, 4u) : 1u;
    }());
    return workers;
}

PdfWorkers::PdfWorkers(unsigned threads) : state_(std::make_unique<State>()) {
    for (unsigned i = 0; i < threads; ++i)
        state_->threads.emplace_back([s = state_.get()] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> lk(s->mu);
                    s->wake.wait(lk, [&] { return s->stop || !s->queue.empty(); });
                    // Reached with an empty queue only after stop, so jobs already queued still
                    // run before the thread ends.
                    if (s->queue.empty()) return;
                    job = std::move(s->queue.front());
                    s->queue.pop_front();
                }
                job();
            }
        });
}

PdfWorkers::~PdfWorkers() {
    {
        std::lock_guard<std::mutex> g(state_->mu);
        state_->stop = true;
    }
    state_->wake.notify_all();
    for (std::thread& t : state_->threads) t.join();
}

void PdfWorkers::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(state_->mu);
        state_->queue.push_back(std::move(job));
    }
    state_->wake.notify_one();
}

PageDeflater::PageDeflater() = default;

PageDeflater::~PageDeflater() {
    send();
    wait();
}

void PageDeflater::add(HPDF_Page page) {
    if (!page) return;
    auto* attr = static_cast<HPDF_PageAttr>(page->attr);
    HPDF_Dict contents = attr ? attr->contents : nullptr;
    // Requires a stream marked for Flate and a free write_fn, which install needs. libharu ends an
    // open text, path or saved state at save by appending operators, which content packed earlier
    // would lack.
    if (!contents || !contents->stream || !(contents->filter & HPDF_STREAM_FILTER_FLATE_DECODE) ||
        contents->write_fn || attr->gmode != HPDF_GMODE_PAGE_DESCRIPTION ||
        (attr->gstate && attr->gstate->prev))
        return;
    const HPDF_UINT32 size = HPDF_Stream_Size(contents->stream);
    if (size == 0) return;  // libharu writes an empty stream as it is
    auto job = std::make_unique<Job>();
    job->page = page;
    job->raw.resize(size);
    HPDF_UINT got = size;
    if (HPDF_Stream_Seek(contents->stream, 0, HPDF_SEEK_SET) != HPDF_OK) return;
    const HPDF_STATUS st =
        HPDF_Stream_Read(contents->stream, reinterpret_cast<HPDF_BYTE*>(job->raw.data()), &got);
    if ((st != HPDF_OK && st != HPDF_STREAM_EOF) || got != size) return;
    // The pointer is taken before the move empties job; the Job itself stays where it is when
    // jobs_ grows.
    unsent_.push_back(job.get());
    jobs_.push_back(std::move(job));
    if (unsent_.size() >= kPagesPerJob) send();
}

void PageDeflater::send() {
    if (unsent_.empty()) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Counted before posting, or a fast worker could decrement pending_ before it was raised.
        ++pending_;
    }
    PdfWorkers::shared().post([this, pages = std::move(unsent_)] {
        thread_local ThreadDeflate z;
        for (Job* job : pages) {
            job->ok = z.pack(job->raw, job->packed);
            std::string().swap(job->raw);  // only the packed bytes are kept to the save
        }
        // Notifying under the lock keeps wait from returning, and the PageDeflater from being
        // destroyed, while done_ is still in use. The lock also makes the job's results visible to
        // install.
        std::lock_guard<std::mutex> g(mu_);
        if (--pending_ == 0) done_.notify_all();
    });
    unsent_.clear();
}

void PageDeflater::wait() {
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [&] { return pending_ == 0; });
}

std::size_t PageDeflater::install() {
    send();
    wait();
    std::size_t installed = 0;
    for (const auto& job : jobs_) {
        if (!job->ok) continue;
        auto* attr = static_cast<HPDF_PageAttr>(job->page->attr);
        HPDF_Dict contents = attr->contents;
        HPDF_Stream packed = HPDF_MemStream_New(job->page->mmgr, static_cast<HPDF_UINT>(job->packed.size()));
        if (!packed) continue;
        if (HPDF_Stream_Write(packed, reinterpret_cast<const HPDF_BYTE*>(job->packed.data()),
                              static_cast<HPDF_UINT>(job->packed.size())) != HPDF_OK) {
            HPDF_Stream_Free(packed);
            continue;
        }
        // The old stream goes only once the new one is complete, so a failure above leaves the
        // page intact. contents and attr both point at it and must change together; clearing the
        // filter stops libharu from compressing the bytes twice.
        HPDF_Stream_Free(contents->stream);
        contents->stream = packed;
        attr->stream = packed;
        contents->filter = HPDF_STREAM_FILTER_NONE;
        contents->write_fn = &write_flate_filter;
        ++installed;
    }
    jobs_.clear();
    return installed;
}

}  // namespace velmora::output
