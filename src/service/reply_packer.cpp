#include "service/reply_packer.h"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "service/packed_text.h"

namespace courier {

namespace asio = boost::asio;

struct ReplyPacker::Impl : std::enable_shared_from_this<Impl> {
    struct Job {
        MessagePtr reply;
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const PackedText> packed;
    };

    Impl(asio::any_io_executor loop, OnPacked on_packed)
        : loop(std::move(loop)), on_packed(std::move(on_packed)) {}

    // Packing thread: takes whatever batches are there, packs them, and sends the results
    // back to the loop in one go.
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (stopping) return;
            std::vector<Job> work = std::exchange(jobs, {});
            lock.unlock();
            for (Job& job : work)
                job.packed = std::make_shared<const PackedText>(PackedText::pack(*job.text));
            // A packer destroyed meanwhile leaves nothing to call.
            asio::post(loop, [self = weak_from_this(), work = std::move(work)]() mutable {
                if (auto impl = self.lock()) impl->take_results(work);
            });
            lock.lock();
        }
    }

    // Loop thread.
    void take_results(std::vector<Job>& work) {
        for (Job& job : work) {
            queued_bytes -= job.text->size();
            --queued_jobs;
            job.reply->adopt_packed_payload(job.text, std::move(job.packed));
            on_packed(job.reply);
        }
    }

    void flush() {
        if (batch.empty()) return;
        {
            std::lock_guard lock(mutex);
            if (jobs.empty())
                jobs = std::move(batch);
            else
                for (Job& job : batch) jobs.push_back(std::move(job));
        }
        batch.clear();
        wake.notify_one();
    }

    asio::any_io_executor loop;
    OnPacked on_packed;
    // Loop thread: what has been taken and not come back, and the batch not handed over yet.
    std::size_t queued_jobs = 0;
    std::size_t queued_bytes = 0;
    std::vector<Job> batch;

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Job> jobs;
    bool stopping = false;
    std::thread thread;
};

ReplyPacker::ReplyPacker(asio::any_io_executor loop, OnPacked on_packed)
    : impl_(std::make_shared<Impl>(std::move(loop), std::move(on_packed))) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ReplyPacker::~ReplyPacker() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_one();
    impl_->thread.join();
}

bool ReplyPacker::submit(const MessagePtr& reply) {
    auto text = reply ? reply->payload_text_to_pack() : nullptr;
    if (!text) return true;
    Impl& impl = *impl_;
    if (impl.queued_jobs >= JOBS || text->size() > TEXT_BYTES ||
        impl.queued_bytes + text->size() > TEXT_BYTES)
        return false;
    ++impl.queued_jobs;
    impl.queued_bytes += text->size();
    impl.batch.push_back({reply, std::move(text), nullptr});
    if (impl.batch.size() >= BATCH) impl.flush();
    return true;
}

void ReplyPacker::flush() { impl_->flush(); }

std::size_t ReplyPacker::waiting() const { return impl_->queued_jobs; }

}  // namespace courier
