#include "web/markdown.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/deflate.hpp"
#include "platform/lane.hpp"
#include "platform/memory_return.hpp"
#include "services/page_store.hpp"
#include "web/markdown/pipeline.hpp"
#include "web/markdown/render_cache.hpp"

namespace tamsel::web {
namespace {

markdown::renderCache& cache() {
    static markdown::renderCache c(32u << 20);
    return c;
}

// The renderers' own threads: renders of many texts at once take half the
// machine's cores and none of the server's workers, and beyond a queue of
// kRenderBacklog texts a render is refused rather than left to pile up.
constexpr std::size_t kRenderBacklog = 256;
constexpr int kRendererNiceness = 10;

// Made at the first render after each start (StopRenders ends it).
struct renderLane {
    std::mutex mu;
    std::shared_ptr<platform::Lane> lane;
};
renderLane& renderers() {
    static renderLane* r = new renderLane;  // never destroyed: renders may be asked for while the process exits
    return *r;
}

// Renders give way to requests for the CPU: a thread of the renderers runs
// at a lower priority than the server's, so that when renders take every
// core a request's few milliseconds of work still come first. Linux sets
// the niceness of one thread by its id.
void yieldToRequests() {
    static thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kRendererNiceness);
}

bool submitRender(markdown::renderCache::job work) {
    std::shared_ptr<platform::Lane> lane;
    {
        std::lock_guard lock(renderers().mu);
        if (!renderers().lane)
            renderers().lane = std::make_shared<platform::Lane>(
                "render", std::max(2u, std::thread::hardware_concurrency() / 2), kRenderBacklog);
        lane = renderers().lane;
    }
    return lane->submit([work = std::move(work)] {
        yieldToRequests();
        work();
    });
}

// The page store of the data directory, for the render cache.
class storedPages final : public markdown::pageStore {
public:
    explicit storedPages(std::shared_ptr<services::PageStore> files) : files_(std::move(files)) {}

    std::optional<markdown::keptPage> load(const std::string& key) override {
        auto page = files_->Load(key);
        if (!page) return std::nullopt;
        return markdown::keptPage{std::move(page->deflated), page->size};
    }
    void save(const std::string& key, const markdown::keptPage& page) override {
        // A failed save costs a render after the next restart, nothing more.
        if (page.deflated()) {
            (void)files_->Save(key, page.bytes, page.inflatedSize);
        } else if (auto packed = platform::deflateBytes(page.bytes)) {
            (void)files_->Save(key, *packed, page.bytes.size());
        }
    }

private:
    std::shared_ptr<services::PageStore> files_;
};

// The renderer, and the trim its large work leaves to ask for: a render
// of a large text leaves its buffers' share in the heap's arenas once they
// are freed. Pages had from the cache or the store cost no such buffers.
platform::Result<std::string> renderTrimmed(std::string_view source) {
    auto page = markdown::renderPage(source);
    if (source.size() >= platform::kLargeWorkBytes || (page && page->size() >= platform::kLargeWorkBytes))
        platform::giveMemoryBackSoon();
    return page;
}

}  // namespace

platform::Result<markdown::sharedPage> RenderChapter(std::string_view source) {
    return cache().shared(source, renderTrimmed);
}

void RenderChapterLater(const std::string& name, markdown::renderCache::textReader read,
                        std::function<void(platform::Result<markdown::sharedPage>)> done) {
    cache().requestNamed(name, std::move(read), renderTrimmed, std::move(done), submitRender);
}

platform::Result<html::SafeHTML> RenderMarkdown(std::string_view source) {
    auto page = TRY(RenderChapter(source));
    return html::SafeHTML(TRY(page->text()));
}

void StopRenders() {
    std::shared_ptr<platform::Lane> lane;
    {
        std::lock_guard lock(renderers().mu);
        lane = std::move(renderers().lane);
    }
    // Its waiters are told the render was abandoned; the ones under way end first.
    lane.reset();
}

void KeepPagesIn(std::shared_ptr<services::PageStore> store) {
    cache().useStore(store ? std::make_shared<storedPages>(std::move(store)) : nullptr);
}

}  // namespace tamsel::web
