// Starting the process log, and the predicates that decide when its file
// may be rotated. Apart from Logger.h so that code which only writes lines
// does not compile Asio.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace logging {

// Asked before a rotation; true means a rotation may happen now.
using AllowFunc = std::function<bool()>;

// A predicate and the name its registration line gives it.
struct NamedAllow {
  std::string name;
  AllowFunc allow;
};

// Unbuffered hand-over of predicates to the logger task.
using RegisterChannel =
    boost::asio::experimental::channel<void(boost::system::error_code, NamedAllow)>;

// Sets up the process log and starts the logger task on `ioc`. `logFile` is
// a name inside ./log/ (empty: no file). Ends the process when the file
// cannot be opened. Returns the logger's registration queue.
// The first call also makes a return from main, SIGTERM and SIGINT flush
// every line first (the signal then ends the process). A program that
// installs its own SIGTERM/SIGINT handling afterwards replaces this and must
// call Flush itself.
std::shared_ptr<RegisterChannel> StartLogging(boost::asio::io_context& ioc,
                                              const std::string& prefix,
                                              const std::string& logFile,
                                              bool logstdout, int loopTime,
                                              std::int64_t maxSize);

// StartLogging with the period of the size check given directly, so tests can
// watch rotations within milliseconds. A period of zero or less is replaced
// by one minute (as is a loopTime of zero or less), with one log line saying
// so: a non-positive period would otherwise check without pause.
//
// Besides the periodic check, the logger counts the bytes written to the
// file: once it grows past maxSize a check runs at once (a refused one is
// repeated every second while the file stays too large), and a file that
// would grow past ten times maxSize is rotated whatever the predicate says,
// the lines waiting meanwhile. A second archive within the same second is
// named with a number after the time (log/x.log_20201017154905_1.gz).
std::shared_ptr<RegisterChannel> StartLoggingEvery(boost::asio::io_context& ioc,
                                                   const std::string& prefix,
                                                   const std::string& logFile,
                                                   bool logstdout,
                                                   std::chrono::milliseconds period,
                                                   std::int64_t maxSize);

// The period of the size check in use; zero before StartLogging.
std::chrono::milliseconds CheckPeriod();

// Archives of the log file kept after a rotation, newest first; older ones
// are deleted. 0 keeps every archive.
inline constexpr int kDefaultKeptArchives = 50;
void KeepArchives(int count);

// Lines waiting to be written take at most about `bytes` (pending plus the
// chunk being written: twice that at worst); past it lines are dropped,
// counted, and the count is logged once there is room. At least 4096.
inline constexpr std::size_t kDefaultWaitingBytes = 16u << 20;
void BoundWaitingLines(std::size_t bytes);

// For an orderly stop, before its last line: no rotation starts from now on,
// and one under way gets until `deadline` to finish; after that its
// compression is cut short and the rotated file is archived at the next
// start instead. The log file itself is complete either way.
void StopRotation(std::chrono::steady_clock::time_point deadline);

}  // namespace logging
