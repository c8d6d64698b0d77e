/*
 * Turns the first SIGINT or SIGTERM into one callback on the executor. The constructor starts a
 * single wait, and its handler and cancel() share the state in Impl, where one flag marks both
 * "already fired" and "no longer wanted".
 */
#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "platform/interrupt.h"

namespace courier::platform {

struct InterruptSource::Impl {
    explicit Impl(boost::asio::any_io_executor ex) : signals(ex, SIGINT, SIGTERM) {}
    boost::asio::signal_set signals;
    std::function<void()> callback;
    bool cancelled = false;
};

InterruptSource::InterruptSource(boost::asio::any_io_executor executor,
                                 std::function<void()> on_interrupt)
    : impl_(std::make_shared<Impl>(executor)) {
    impl_->callback = std::move(on_interrupt);
    // The handler holds its own reference to Impl, which therefore outlives an InterruptSource
    // destroyed while the wait is pending.
    impl_->signals.async_wait([impl = impl_](const boost::system::error_code& ec, int) {
        if (ec || impl->cancelled) return;
        impl->cancelled = true;
        impl->callback();
    });
}

InterruptSource::~InterruptSource() { cancel(); }

void InterruptSource::cancel() {
    if (!impl_) return;
    // A handler already queued when the wait is cancelled still runs without an error; this flag
    // stops it.
    impl_->cancelled = true;
    boost::system::error_code ec;
    impl_->signals.cancel(ec);
    // A second interrupt then takes the default action and ends the process.
    impl_->signals.clear(ec);
}

}  // namespace courier::platform
