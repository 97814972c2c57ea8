// au::io_service: owns the one thread on which all of the account client's
// work runs. The owner (au::create_client / au::destroy_client) starts and
// stops it from its own thread; everything else only posts to it.
#ifndef AU_IO_SERVICE_H_
#define AU_IO_SERVICE_H_

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace au {

class io_service {
 public:
  // Records itself as the current I/O service. Starts no thread.
  io_service();
  // The thread must have been stopped (or never started).
  ~io_service();
  io_service(const io_service&) = delete;
  io_service& operator=(const io_service&) = delete;

  // Creates the I/O thread and returns once it runs the service.
  void start();
  // Ends the I/O thread and returns once it has been joined; handlers still
  // queued are dropped, not run. Clears the current I/O service. Not to be
  // called on the I/O thread.
  void stop();

  // The service handlers run on, from any thread.
  boost::asio::io_context& service() { return service_; }

  // Runs |handler| on the I/O thread, after everything posted before it.
  template <class Handler>
  void post(Handler&& handler) {
    boost::asio::post(service_, std::forward<Handler>(handler));
  }

  // True when called on the I/O thread.
  bool running_in_this_thread() const;

  // The I/O service constructed last and not stopped since, or null.
  static io_service* current();

 private:
  void run();
  void on_started();
  void on_stop();

  boost::asio::io_context service_;
  bool running_;  // guarded by mutex_
  boost::thread_group threads_;
  boost::mutex mutex_;
  boost::condition_variable cond_;
};

}  // namespace au

#endif  // AU_IO_SERVICE_H_
