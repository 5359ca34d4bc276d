// One HTTP/2 connection (cleartext, prior knowledge). nghttp2 never touches the socket: a reader
// coroutine feeds it what arrives and then sends what it produced, on the connection's strand.
// POST requests run on the runtime's workers, so the streams of one connection are served
// concurrently; their answers come back to the strand. Other requests have cheap handlers that
// never block and are answered on the strand at once.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "embedderd/http/body_budget.h"
#include "embedderd/http/body_storage.h"
#include "embedderd/http/connection.h"
#include "embedderd/http/settings_ack_filter.h"

namespace tavo_embedderd::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Reads take 16 KiB, and 128 KiB while the peer sends faster than that (a read fills the buffer):
// an upload then costs an eighth of the reads and thread hand-offs.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kUploadReadChunk = 128 * 1024;
// Reads in a row before the reader lets the strand's other handlers run.
constexpr unsigned kReadsBeforeYield = 8;
constexpr std::size_t kWriteBatch = 64 * 1024;
// The stream window a peer starts with (this side never changes SETTINGS_INITIAL_WINDOW_SIZE);
// the window of a stream once the budget has granted its first claim: for a body of declared
// length, which that claim covers whole, up to 4 MiB; for one of unknown length, 1 MiB, which the
// stream claims ahead; and the connection's window, which goes back as DATA arrives. Wide enough
// that one connection uploads about as fast as several.
constexpr std::size_t kInitialWindow = 65535;
constexpr std::size_t kCoveredStreamWindow = 4 * 1024 * 1024;
constexpr std::size_t kUnknownStreamWindow = 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// A request's header list as decoded, the same 8 KiB that HTTP/1.1 heads get; each field counts
// its name, its value and 32 octets, as SETTINGS_MAX_HEADER_LIST_SIZE does. A longer list is
// answered 431 and not kept past the bound.
constexpr std::size_t kMaxHeaderList = 8 * 1024;
constexpr std::size_t kFieldOverhead = 32;
// PING and SETTINGS frames a client may send (each makes the server queue an acknowledgement):
// a burst, then so many per second.
constexpr double kControlBurst = 100;
constexpr double kControlRate = 10;
// Streams a client may reset: a burst, then so many per second. nghttp2 has a limit of its own
// that ends the connection with INTERNAL_ERROR; it is set looser, so that this one answers first.
constexpr double kResetBurst = 1000;
constexpr double kResetRate = 33;
// The storage a pooled stream entry keeps for the next request: enough that small requests cost
// no allocation, never a large body's.
constexpr std::size_t kKeptStorage = 64 * 1024;

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const { nghttp2_session_callbacks_del(callbacks); }
};

struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

// Frames of one kind that a client may send: `burst` at once, then `rate` per second.
class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;
  FrameBudget(double burst, double rate)
      : burst_(burst), rate_(rate), tokens_(burst), at_(Clock::now()) {}

  // Takes one frame's token; false when none is left.
  bool take() {
    const auto now = Clock::now();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - at_).count() * rate_);
    at_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_;
  double rate_;
  double tokens_;
  Clock::time_point at_;
};

// Frees a buffer's storage when it is more than a pooled entry keeps.
template <class Buffer>
void drop_if_large(Buffer& buffer) {
  if (buffer.capacity() * sizeof(typename Buffer::value_type) > kKeptStorage) Buffer().swap(buffer);
}

// One request stream. Streams are pooled per connection and their storage is reused, so a
// request in the steady state costs no allocation here; storage past kKeptStorage goes when the
// stream ends. nghttp2 keeps a pointer to each open stream's entry as the stream's user data.
struct Stream {
  // Where one request header lies in `header_text`.
  struct Field {
    std::uint32_t name_at, name_size, value_at, value_size;
  };

  std::int32_t id = 0;
  std::chrono::steady_clock::time_point begun;
  std::string method;
  std::string target;
  std::string header_text;
  std::vector<Field> fields;
  // Views into `header_text`, made when the request is complete.
  std::vector<HttpHeader> headers;
  std::string body;
  // The decoded header list so far, counted as kMaxHeaderList says.
  std::size_t header_list = 0;
  // The request's content-length, when it declared one.
  std::optional<std::size_t> declared;
  // The body budget bytes this stream's request holds: its claims cover what arrived and what
  // the peer may still send under the window this side gave back; while its first claim waits,
  // what the peer may send unasked comes out of the window allowance.
  BudgetCharge charge;
  // Bytes that arrived whose stream window has not been given back yet.
  std::size_t held = 0;
  // The claim this stream waits for, its bytes and the stream window it gives back once granted;
  // `claim_queued` while the budget could not give it at once (the request bound stops
  // meanwhile).
  std::optional<BodyBudget::Ticket> claim;
  std::size_t claim_bytes = 0;
  std::size_t claim_consumes = 0;
  bool claim_queued = false;
  // A body of declared length whose whole length the budget has given: all of it is covered.
  bool covered = false;
  // Refused (REFUSED_STREAM) for want of window allowance; what still arrives is dropped.
  bool refused = false;
  // The stream's window is past its initial size.
  bool widened = false;
  // A body of unknown length, registered while it arrives.
  std::optional<UnknownBody> unknown;
  bool over_limit = false;
  // The header list went over kMaxHeaderList: the request is answered 431.
  bool head_over = false;
  bool dispatched = false;
  // Reset for taking longer than the request bound to arrive; the reset may still be queued.
  bool expired = false;
  // A worker is answering the request; the entry stays out of the pool until it is done, even
  // when the stream closes meanwhile.
  bool running = false;
  bool stream_closed = false;
  // The running JSON-RPC call's cancellation.
  std::optional<CancelSource> cancel;
  std::string response_body;
  std::size_t sent = 0;
  // When the answer was submitted or one of its frames last went out; unset while no answer of
  // this stream waits to go out.
  std::optional<std::chrono::steady_clock::time_point> answer_moved;
  // What the route keeps back until the answer has been written (Response::keep_until_written).
  std::shared_ptr<void> keep_until_written;

  void reset(std::int32_t stream_id) {
    id = stream_id;
    begun = std::chrono::steady_clock::now();
    method.clear();
    target.clear();
    header_text.clear();
    fields.clear();
    headers.clear();
    body.clear();
    header_list = 0;
    declared.reset();
    charge.release();
    held = claim_bytes = claim_consumes = 0;
    claim.reset();
    claim_queued = covered = refused = widened = false;
    unknown.reset();
    over_limit = head_over = dispatched = expired = running = stream_closed = false;
    cancel.reset();
    sent = 0;
    answer_moved.reset();
  }

  // The request is still arriving and its bound runs: not yet dispatched, reset or refused, and
  // not waiting for the body budget (a wait that is this side's).
  bool on_request_clock() const { return !dispatched && !expired && !refused && !claim_queued; }

  // The stream has ended: storage beyond what small requests need goes now, whatever the pool
  // does with the entry. The answer's body is the handler's and never kept.
  void let_go_of_storage() {
    drop_if_large(method);
    drop_if_large(target);
    drop_if_large(header_text);
    drop_if_large(fields);
    drop_if_large(headers);
    drop_if_large(body);
    std::string().swap(response_body);
  }

  void add_header(std::string_view name, std::string_view value) {
    const auto at = static_cast<std::uint32_t>(header_text.size());
    header_text.append(name).append(value);
    fields.push_back({at, static_cast<std::uint32_t>(name.size()), at + static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(value.size())});
  }

  void make_header_views() {
    headers.clear();
    const std::string_view text = header_text;
    for (const Field& field : fields) {
      headers.push_back({text.substr(field.name_at, field.name_size), text.substr(field.value_at, field.value_size)});
    }
  }
};

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

nghttp2_nv header_pair(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Decimal text of a number in a small buffer of its own.
struct Decimal {
  char digits[24];
  std::size_t size;
  explicit Decimal(std::size_t value) : size(std::to_chars(digits, digits + sizeof digits, value).ptr - digits) {}
  std::string_view text() const { return {digits, size}; }
};

class Http2Connection;
const nghttp2_session_callbacks* callbacks();
const nghttp2_option* session_options();

class Http2Connection final : public Connection, public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(const ConnectionEnv& env, Strand strand, std::string peer)
      : env_(env), strand_(strand), socket_(strand), idle_(strand), grace_(strand), peer_(std::move(peer)) {}

  void begin(AcceptedSocket socket, std::string received) {
    boost::system::error_code ec;
    socket_.assign(socket.ipv6 ? tcp::v6() : tcp::v4(), socket.fd, ec);
    if (ec) {
      ::close(socket.fd);
      return;
    }
    // Output is first written at once from the strand; only what does not fit goes through an
    // asynchronous write.
    socket_.non_blocking(true, ec);
    if (ec) return;
    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new2(&session, callbacks(), this, session_options()) != 0) return;
    session_.reset(session);
    // nghttp2 never sees the client acknowledge these (see settings_ack_filter.h): only settings
    // it acts on at submission, or not at all, belong here.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, env_.options.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderList)}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    last_activity_ = std::chrono::steady_clock::now();
    // Start the coroutines before registering, so that a drain already under way sees the
    // requests that arrived with the preface.
    asio::co_spawn(strand_, read_loop(shared_from_this(), std::move(received)), asio::detached);
    asio::co_spawn(strand_, watch(shared_from_this()), asio::detached);
    slot_.emplace(env_.connections, env_.connections->add(shared_from_this()));
  }

  // GOAWAY at once, covering the streams begun so far. A connection that has not begun a
  // request yet first gets kFirstRequestGrace to begin one, as on HTTP/1.1: the GOAWAY goes
  // out when it has (covering what arrived with it) or when the grace ends.
  void shutdown() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->going_away_ || self->closed_) return;
      self->going_away_ = true;
      if (nghttp2_session_get_last_proc_stream_id(self->session_.get()) != 0) {
        self->go_away();
        return;
      }
      self->in_grace_ = true;
      self->grace_.expires_after(std::min<std::chrono::steady_clock::duration>(kFirstRequestGrace,
                                                                               self->env_.options.request_timeout));
      self->grace_.async_wait([self](const boost::system::error_code&) {
        if (self->in_grace_) self->go_away();
      });
    });
  }

  void cut() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  void go_away() {
    in_grace_ = false;
    grace_.cancel();
    if (closed_) return;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
  }

  // --- nghttp2 callbacks (on the strand, inside mem_recv or mem_send) ---

  int on_begin_headers(const nghttp2_frame& frame) {
    if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
      Stream& stream = acquire(frame.hd.stream_id);
      nghttp2_session_set_stream_user_data(session_.get(), frame.hd.stream_id, &stream);
    }
    return 0;
  }

  int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
    Stream* stream = find(frame.hd.stream_id);
    if (stream == nullptr || stream->dispatched || stream->head_over) return 0;
    stream->header_list += name.size() + value.size() + kFieldOverhead;
    if (stream->header_list > kMaxHeaderList) {
      // Nothing more of this request is kept, its body neither.
      stream->head_over = stream->over_limit = true;
      return 0;
    }
    if (name == ":method") {
      stream->method = value;
    } else if (name == ":path") {
      stream->target = value;
    } else if (!name.starts_with(':')) {
      if (name == "content-length") {
        // nghttp2 refuses the stream when the value is not a number or the body disagrees.
        std::size_t length = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error == std::errc() && end == value.data() + value.size()) stream->declared = length;
      }
      stream->add_header(name, value);
    }
    return 0;
  }

  // The window of a stream's DATA goes back to the peer only for bytes the body budget has
  // covered; the connection's window goes back at once, so that a stream waiting for the budget
  // never holds up the others. Bytes that arrive before the stream's first claim is granted (what
  // its initial window let the peer send) are covered by its window allowance.
  int on_data_chunk(std::int32_t stream_id, std::string_view data) {
    Stream* stream = find(stream_id);
    if (stream == nullptr || stream->dispatched || stream->over_limit || stream->refused) {
      nghttp2_session_consume(session_.get(), stream_id, data.size());  // not kept
      return 0;
    }
    if (stream->body.size() + data.size() > env_.options.body_limit) {
      stream->over_limit = true;
      std::string().swap(stream->body);
      // Not kept: this DATA's window goes back, and the stream's window for what it held (its
      // connection window went back as it came).
      nghttp2_session_consume(session_.get(), stream_id, data.size());
      if (stream->held != 0) nghttp2_session_consume_stream(session_.get(), stream_id, stream->held);
      stream->held = 0;
      give_back(*stream);
      return 0;
    }
    // See kGrowInPlace.
    if (!stream->declared && stream->body.size() + data.size() > std::max(stream->body.capacity(), kGrowInPlace)) {
      reserve_body(stream->body, env_.options.body_limit);
    }
    stream->body.append(data);
    if (stream->covered) {
      nghttp2_session_consume(session_.get(), stream_id, data.size());
      return 0;
    }
    nghttp2_session_consume_connection(session_.get(), data.size());
    stream->held += data.size();
    if (stream->unknown) claim_window(*stream);
    return 0;
  }

  int on_frame(const nghttp2_frame& frame) {
    switch (frame.hd.type) {
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
        if ((frame.hd.flags & NGHTTP2_FLAG_ACK) == 0 && !control_budget_.take()) {
          end_session(NGHTTP2_ENHANCE_YOUR_CALM);
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        if (!reset_budget_.take()) end_session(NGHTTP2_ENHANCE_YOUR_CALM);
        return 0;
      default:
        break;
    }
    const bool request_end = (frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) &&
                             (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!request_end) {
      if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (Stream* stream = find(frame.hd.stream_id)) begin_body(*stream);
      }
      return 0;
    }
    Stream* stream = find(frame.hd.stream_id);
    if (stream == nullptr || stream->dispatched || stream->refused) return 0;
    if (stream->head_over) {
      answer_at_once(*stream, 431);
    } else {
      dispatch(*stream);
    }
    return 0;
  }

  int on_stream_close(std::int32_t stream_id) {
    Stream* stream = find(stream_id);
    if (stream == nullptr) return 0;
    nghttp2_session_set_stream_user_data(session_.get(), stream_id, nullptr);
    if (stream->running) {
      // Reset by the client, or the session ended: nobody reads the answer, and a call still
      // queued is dropped unrun.
      stream->cancel->cancel();
      stream->stream_closed = true;  // back to the pool when its worker is done
    } else {
      release(*stream);
    }
    return 0;
  }

  // A frame of an answer went out: that answer makes progress.
  int on_frame_sent(const nghttp2_frame& frame) {
    if (frame.hd.type == NGHTTP2_DATA || frame.hd.type == NGHTTP2_HEADERS) {
      Stream* stream = find(frame.hd.stream_id);
      if (stream != nullptr && stream->answer_moved) stream->answer_moved = std::chrono::steady_clock::now();
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream.response_body.size() - stream.sent);
    std::memcpy(out, stream.response_body.data() + stream.sent, n);
    stream.sent += n;
    if (stream.sent == stream.response_body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(stream.response_body);  // all of it is in nghttp2's frame now
    }
    return static_cast<ssize_t>(n);
  }

 private:
  Stream* find(std::int32_t stream_id) const {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), stream_id));
  }

  Stream& acquire(std::int32_t stream_id) {
    Stream* stream = nullptr;
    if (free_.empty()) {
      stream = pool_.emplace_back(std::make_unique<Stream>()).get();
    } else {
      stream = free_.back();
      free_.pop_back();
    }
    stream->reset(stream_id);
    open_.push_back(stream);
    return *stream;
  }

  // The body's bytes arrive: one of declared length claims its whole length, one of unknown
  // length the window it gets once that claim is granted, and then what arrives as it comes.
  // While that first claim waits, what the initial window lets the peer send comes out of the
  // window allowance; a stream that would need it when none is left is refused, and the client
  // may send it again.
  void begin_body(Stream& stream) {
    if (stream.over_limit) return;
    BodyBudget& budget = *env_.options.body_budget;
    std::size_t unasked = kInitialWindow;
    if (stream.declared) {
      if (*stream.declared > env_.options.body_limit) {
        stream.over_limit = true;
        return;
      }
      unasked = std::min(unasked, *stream.declared);
      ask(stream, BodyBudget::Claim::whole(*stream.declared), 0);
    } else {
      stream.unknown.emplace(budget);
      ask(stream, BodyBudget::Claim::part(kUnknownStreamWindow, kUnknownStreamWindow, *stream.unknown->id()), 0);
    }
    if (!stream.claim) return;  // granted at once
    if (budget.reserve_window(unasked)) {
      stream.charge.add(budget, BudgetCharge::Pool::Window, unasked);
      return;
    }
    stop_claiming(stream);
    stream.refused = true;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
  }

  // For a body of unknown length: claims what arrived, so that its window can go back.
  void claim_window(Stream& stream) {
    if (stream.claim || stream.held == 0) return;
    ask(stream,
        BodyBudget::Claim::part(stream.held, stream.charge.bytes(BudgetCharge::Pool::Large) + stream.held,
                                *stream.unknown->id()),
        stream.held);
  }

  // Claims `claim` for the stream; once it is granted, `window` bytes of the stream's window go
  // back to the peer.
  void ask(Stream& stream, const BodyBudget::Claim& claim, std::size_t window) {
    BodyBudget& budget = *env_.options.body_budget;
    // Granted later: back on the strand, where the stream may have gone or been reused; then the
    // bytes go back.
    auto ticket = std::make_shared<std::optional<BodyBudget::Ticket>>();
    auto granted = [self = shared_from_this(), &stream, ticket, pool = budget.pool(claim), bytes = claim.bytes] {
      asio::post(self->strand_, [self, &stream, ticket, pool, bytes] {
        if (self->closed_ || stream.claim != *ticket) {
          self->env_.options.body_budget->give_back(pool, bytes);
          return;
        }
        self->granted(stream, pool);
      });
    };
    stream.claim_bytes = claim.bytes;
    stream.claim_consumes = window;
    const auto queued = budget.take_or_queue(claim, std::move(granted));
    if (!queued) {
      granted_now(stream, budget.pool(claim));
      return;
    }
    *ticket = *queued;
    stream.claim = *queued;
    stream.claim_queued = true;
    ++waiting_;
  }

  void granted(Stream& stream, BudgetCharge::Pool pool) {
    stream.claim.reset();
    if (stream.claim_queued) {
      stream.claim_queued = false;
      --waiting_;
      stream.begun = std::chrono::steady_clock::now();  // the wait was this side's
    }
    granted_now(stream, pool);
    flush();  // the window updates go out now
  }

  // The stream's claim has been given: its bytes are the stream's, and so is the window for them;
  // the window allowance is no longer needed.
  void granted_now(Stream& stream, BudgetCharge::Pool pool) {
    BodyBudget& budget = *env_.options.body_budget;
    stream.charge.add(budget, pool, stream.claim_bytes);
    stream.charge.give_back(BudgetCharge::Pool::Window, stream.charge.bytes(BudgetCharge::Pool::Window));
    std::size_t window = std::min(stream.held, stream.claim_consumes);
    if (!stream.unknown) {
      // The whole declared length is held now: every byte of it may come at once.
      stream.covered = true;
      window = stream.held;
      reserve_charged_body(stream.body, *stream.declared);  // covered now: no growing by doubling
    }
    if (!stream.widened) {
      stream.widened = true;
      const std::size_t wide = stream.unknown ? kUnknownStreamWindow : std::min(*stream.declared, kCoveredStreamWindow);
      if (wide > kInitialWindow) {
        nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, stream.id,
                                              static_cast<std::int32_t>(wide));
      }
    }
    stream.held -= window;
    stream.claim_bytes = stream.claim_consumes = 0;
    if (window != 0) nghttp2_session_consume_stream(session_.get(), stream.id, window);
    if (stream.unknown) claim_window(stream);
  }

  // The stream waits for nothing more: its claim is withdrawn (a grant already under way gives
  // its bytes back itself) and a body of unknown length is no longer being received.
  void stop_claiming(Stream& stream) {
    if (stream.claim) {
      env_.options.body_budget->withdraw(*stream.claim);
      stream.claim.reset();
    }
    if (stream.claim_queued) {
      stream.claim_queued = false;
      --waiting_;
    }
    stream.unknown.reset();
  }

  // The body is whole: its charge keeps what arrived, out of whichever pools cover it, until the
  // answer is written; the rest goes back.
  void keep_received(Stream& stream) {
    std::size_t spare = stream.charge.bytes() - std::min(stream.charge.bytes(), stream.body.size());
    const std::size_t unasked = std::min(spare, stream.charge.bytes(BudgetCharge::Pool::Window));
    stream.charge.give_back(BudgetCharge::Pool::Window, unasked);
    stream.charge.give_back_body(spare - unasked);
  }

  void give_back(Stream& stream) {
    stop_claiming(stream);
    stream.charge.release();
  }

  void release(Stream& stream) {
    give_back(stream);
    if (stream.dispatched) --in_flight_;
    std::erase(open_, &stream);
    // The answer's last frame may still wait in `out_`: what was kept back for it goes once that
    // has been written (see flush).
    if (stream.keep_until_written) written_.push_back(std::move(stream.keep_until_written));
    stream.let_go_of_storage();
    free_.push_back(&stream);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // Nobody reads the answers of the calls still outstanding: queued ones are dropped unrun.
    for (Stream* stream : open_) {
      if (stream->running) stream->cancel->cancel();
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idle_.cancel();
    in_grace_ = false;
    grace_.cancel();
    // Queued claims hold this connection: they go now, and so does what answers kept back. A
    // stream no worker still reads gives back its bytes and its storage at once, not when the
    // connection's last running call has ended.
    for (Stream* stream : open_) {
      stream->keep_until_written.reset();
      if (stream->running) {
        stop_claiming(*stream);
      } else {
        give_back(*stream);
        stream->let_go_of_storage();
      }
    }
    written_.clear();
  }

  // Routes the request; nothing when a handler failed without an answer.
  static std::optional<Routed> route(const Router& router, const Stream& stream, std::string_view peer,
                                     std::optional<std::string> body) {
    try {
      return router.route(Request{
          .method = stream.method,
          .target = stream.target,
          .peer_address = peer,
          .headers = stream.headers,
          .body = std::move(body),
      });
    } catch (...) {
      return std::nullopt;  // ends only this stream
    }
  }

  void dispatch(Stream& stream) {
    stream.dispatched = true;
    stop_claiming(stream);
    if (stream.over_limit) {
      give_back(stream);
    } else {
      keep_received(stream);
    }
    stream.make_header_views();
    std::optional<std::string> body;
    if (!stream.over_limit) body = std::move(stream.body);
    ++in_flight_;
    // Every route but the JSON-RPC one answers at once, on the strand. The JSON-RPC call starts
    // on a worker (reading its body may take a while) and its answer comes back to the strand.
    std::optional<Routed> routed = route(env_.router, stream, peer_, std::move(body));
    if (!routed) {
      finish(stream, std::nullopt);
      return;
    }
    if (auto* response = std::get_if<Response>(&*routed)) {
      finish(stream, std::move(*response));
      return;
    }
    // The call reads the stream's request fields, which nothing on the strand changes once the
    // request is dispatched, and the entry is not reused before `finish`.
    stream.running = true;
    asio::post(env_.runtime->io(), [self = shared_from_this(), &stream, call = std::move(std::get<RpcCall>(*routed)),
                                    cancel = stream.cancel.emplace().token()]() mutable {
      std::move(call).start(
          [self, &stream](std::optional<Response> answer) mutable {
            asio::post(self->strand_, [self, &stream, answer = std::move(answer)]() mutable {
              self->finish(stream, std::move(answer));
            });
          },
          std::move(cancel));
    });
  }

  // An answer the connection makes itself, without a route.
  void answer_at_once(Stream& stream, unsigned status) {
    stream.dispatched = true;
    give_back(stream);
    ++in_flight_;
    Response response;
    response.status = status;
    finish(stream, std::move(response));
  }

  // A stream stays in flight until it closes, after its answer's last frame went out.
  void finish(Stream& stream, std::optional<Response> answer) {
    if (stream.running) {
      stream.running = false;
      if (stream.stream_closed) {
        release(stream);
        flush();
        return;
      }
    }
    if (closed_) return;
    if (!answer) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
      flush();
      return;
    }
    const Decimal status(answer->status);
    const Decimal length(answer->body.size());
    // The status, the answer's own fields and content-length; on the stack unless the answer
    // carries more fields than any route makes.
    constexpr std::size_t kInline = 8;
    std::array<nghttp2_nv, kInline> inline_fields;
    std::vector<nghttp2_nv> more_fields;
    const std::size_t count = answer->headers.size() + 2;
    nghttp2_nv* fields = inline_fields.data();
    if (count > kInline) {
      more_fields.resize(count);
      fields = more_fields.data();
    }
    std::size_t n = 0;
    fields[n++] = header_pair(":status", status.text());
    for (const auto& header : answer->headers) fields[n++] = header_pair(header.name, header.value);
    fields[n++] = header_pair("content-length", length.text());
    nghttp2_data_provider provider{};
    stream.keep_until_written = std::move(answer->keep_until_written);
    const bool has_body = !answer->head && !answer->body.empty();
    if (has_body) {
      stream.response_body = std::move(answer->body);
      provider.source.ptr = &stream;
      provider.read_callback = &Http2Connection::read_body;
    }
    nghttp2_submit_response(session_.get(), stream.id, fields, n, has_body ? &provider : nullptr);
    stream.answer_moved = std::chrono::steady_clock::now();
    flush();
  }

  // Hands what the client sent to nghttp2, but for the acknowledgement of our SETTINGS (see
  // settings_ack_filter.h); false when the session failed.
  bool feed(std::string_view data) {
    bool ok = true;
    feeding_ = true;
    const bool within = ack_filter_.filter(data, [&](std::string_view part) {
      if (ok) ok = feed_session(part);
    });
    feeding_ = false;
    // An acknowledgement beyond the one due: nghttp2 would end the session there with a protocol
    // error, and so does this side, once the answers to the frames before it are out. Nothing
    // after it reaches nghttp2.
    if (ok && !within && !ended_at_) {
      flush();
      end_session(NGHTTP2_PROTOCOL_ERROR);
    }
    return ok;
  }

  bool feed_session(std::string_view data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    return nghttp2_session_mem_recv(session_.get(), bytes, data.size()) >= 0;
  }

  // Moves what nghttp2 has to send into `out_`, up to a batch; false when the session failed.
  bool collect() {
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) return false;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends what nghttp2 has to send: written at once while the socket takes it, the rest by an
  // asynchronous write that calls here again when done. Closes the connection once nothing is
  // left to send or wait for. Not from inside nghttp2's callbacks: the reader calls it after
  // each batch it feeds.
  void flush() {
    if (feeding_ || sending_ || closed_) return;
    for (;;) {
      if (!peer_gone_ && !collect()) failed_ = true;
      if (out_.empty()) {
        written_.clear();
        if (finished()) close();
        return;
      }
      boost::system::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(out_), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        close();
        return;
      }
      last_activity_ = last_write_ = std::chrono::steady_clock::now();
      if (n < out_.size()) {
        out_.erase(0, n);
        sending_ = true;
        asio::co_spawn(strand_, send_rest(shared_from_this()), asio::detached);
        return;
      }
      out_.clear();
    }
  }

  // Each write that makes progress moves the write deadline (see `watch`).
  asio::awaitable<void> send_rest(std::shared_ptr<Http2Connection> /*keep_alive*/) {
    std::size_t at = 0;
    while (at < out_.size()) {
      const auto rest = asio::buffer(out_.data() + at, out_.size() - at);
      auto [ec, n] = co_await socket_.async_write_some(rest, tuple_awaitable);
      if (ec) {
        sending_ = false;
        out_.clear();
        close();
        co_return;
      }
      at += n;
      last_activity_ = last_write_ = std::chrono::steady_clock::now();
    }
    sending_ = false;
    out_.clear();
    flush();
  }

  // Reads what arrives and feeds it to nghttp2, then sends what that produced. After a read
  // that did not fill the buffer the socket is most likely empty, so the reader waits for it to
  // become readable and then reads at once, rather than trying a read that would only find
  // nothing; after a full buffer it reads again straight away.
  asio::awaitable<void> read_loop(std::shared_ptr<Http2Connection> /*keep_alive*/, std::string received) {
    const std::string_view first = received;
    const std::size_t preface = std::min<std::size_t>(first.size(), NGHTTP2_CLIENT_MAGIC_LEN);
    feeding_ = true;
    const bool preface_ok = feed_session(first.substr(0, preface));
    feeding_ = false;
    if (!preface_ok || !feed(first.substr(preface))) failed_ = true;
    flush();
    std::vector<char> buffer(kReadChunk);
    bool drained = true;
    unsigned reads_in_a_row = 0;
    while (!closed_ && !failed_) {
      boost::system::error_code ec;
      std::size_t n = 0;
      if (drained) {
        auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_read, tuple_awaitable);
        if (closed_) break;
        if (wait_error) {
          peer_gone_ = true;
          break;
        }
        n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      } else {
        // After a full buffer more is most likely waiting: read it here rather than through a
        // completion handed to the next free thread, but let the strand's other work (grants,
        // answers) in between every so many reads.
        if (++reads_in_a_row % kReadsBeforeYield == 0) co_await asio::post(strand_, asio::use_awaitable);
        if (closed_) break;
        n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          drained = true;
          continue;
        }
      }
      if (ec) {
        peer_gone_ = true;
        break;
      }
      drained = n < buffer.size();
      last_activity_ = std::chrono::steady_clock::now();
      if (!feed(std::string_view(buffer.data(), n))) failed_ = true;
      // The first request began within the stop's grace: the GOAWAY covers it now.
      if (in_grace_ && !failed_ && nghttp2_session_get_last_proc_stream_id(session_.get()) != 0) go_away();
      flush();
      if (!drained && buffer.size() < kUploadReadChunk) {
        buffer.resize(kUploadReadChunk);
      } else if (n < kReadChunk && buffer.size() > kReadChunk) {
        std::vector<char>(kReadChunk).swap(buffer);
      }
    }
    flush();
  }

  // Nothing left to send or wait for: the peer is gone, the session failed, or GOAWAY went out
  // and every stream has ended.
  bool finished() const {
    if (failed_ || peer_gone_) return true;
    return nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0 &&
           in_flight_ == 0;
  }

  // Ends the session with GOAWAY carrying `code`; the socket closes once that is written, and at
  // the latest one request bound later.
  void end_session(std::uint32_t code) {
    if (!ended_at_) ended_at_ = std::chrono::steady_clock::now();
    nghttp2_session_terminate_session(session_.get(), code);
  }

  // Answers that have made no progress for `bound`. One that the peer's window for its stream
  // holds back ends alone (RST_STREAM CANCEL) and gives its body's bytes back at once, whatever
  // the other streams do; when the peer's window for the connection, which holds every answer,
  // is what keeps it, the connection has to close: false.
  bool end_stalled_answers(std::chrono::steady_clock::time_point now, std::chrono::milliseconds bound) {
    bool reset = false;
    for (Stream* stream : open_) {
      if (!stream->answer_moved || now - *stream->answer_moved < bound) continue;
      if (nghttp2_session_get_remote_window_size(session_.get()) <= 0) return false;
      stream->answer_moved.reset();
      give_back(*stream);
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
      reset = true;
    }
    if (reset) flush();
    return true;
  }

  // The connection's deadlines, each the request bound after what it follows: a request must
  // have arrived whole (a stream still arriving is reset, once); an answer must make progress
  // (see end_stalled_answers); a pending write must make progress; a connection with no request
  // in flight and no traffic is ended with GOAWAY, like an idle HTTP/1.1 connection; an ended
  // session must be gone, written out or not. Every deadline lies a bound after an event at or
  // after the last arming, so the timer, armed for the earliest, never sleeps past a later one.
  asio::awaitable<void> watch(std::shared_ptr<Http2Connection> /*keep_alive*/) {
    using Clock = std::chrono::steady_clock;
    const auto bound = env_.options.request_timeout;
    while (!closed_) {
      Clock::time_point next = ended_at_ ? *ended_at_ + bound : last_activity_ + bound;
      for (const Stream* stream : open_) {
        if (stream->answer_moved) next = std::min(next, *stream->answer_moved + bound);
        if (!ended_at_ && stream->on_request_clock()) next = std::min(next, stream->begun + bound);
      }
      if (sending_) next = std::min(next, last_write_ + bound);
      idle_.expires_at(next);
      co_await idle_.async_wait(tuple_awaitable);
      if (closed_) break;
      const auto now = Clock::now();
      if ((sending_ && now - last_write_ >= bound) || (ended_at_ && now - *ended_at_ >= bound) ||
          !end_stalled_answers(now, bound)) {
        close();
        break;
      }
      if (ended_at_) continue;
      bool reset = false;
      for (Stream* stream : open_) {
        if (stream->on_request_clock() && now - stream->begun >= bound) {
          stream->expired = true;
          nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
          reset = true;
        }
      }
      if (reset) flush();
      if (in_flight_ != 0 || waiting_ != 0) {
        last_activity_ = now;
      } else if (now - last_activity_ >= bound) {
        end_session(NGHTTP2_NO_ERROR);
        flush();
      }
    }
  }

  ConnectionEnv env_;
  Strand strand_;
  Socket socket_;
  Timer idle_;
  // The stop's grace for a first request (see shutdown()).
  Timer grace_;
  std::string peer_;
  // Every stream entry this connection made; `open_` holds those in use (open, or closed with a
  // worker still answering), `free_` the rest. Declared before the session, which points into
  // them and so goes first.
  std::vector<std::unique_ptr<Stream>> pool_;
  std::vector<Stream*> open_;
  std::vector<Stream*> free_;
  SessionPtr session_;
  std::string out_;
  // What the answers of closed streams kept back until their last frames, in `out_`, are written.
  std::vector<std::shared_ptr<void>> written_;
  // One SETTINGS frame is sent (in `begin`), so one acknowledgement is due.
  SettingsAckFilter ack_filter_{1};
  std::optional<ConnectionSlot> slot_;
  std::chrono::steady_clock::time_point last_activity_;
  // When a write last made progress, or began to wait for the socket.
  std::chrono::steady_clock::time_point last_write_;
  // When this side ended the session.
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
  FrameBudget control_budget_{kControlBurst, kControlRate};
  FrameBudget reset_budget_{kResetBurst, kResetRate};
  // Streams dispatched and not yet closed: their answers have not all gone out.
  unsigned in_flight_ = 0;
  // Streams whose claim on the body budget waits.
  unsigned waiting_ = 0;
  bool feeding_ = false;
  // An asynchronous write owns `out_`.
  bool sending_ = false;
  bool going_away_ = false;
  // A stop came before any request: the GOAWAY waits for the first one or the grace's end.
  bool in_grace_ = false;
  bool failed_ = false;
  bool peer_gone_ = false;
  bool closed_ = false;
};

Http2Connection& connection_of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

const nghttp2_session_callbacks* callbacks() {
  static const std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> shared = [] {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
          return connection_of(user_data).on_begin_headers(*frame);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
          return connection_of(user_data).on_header(*frame, view(name, name_length), view(value, value_length));
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
                void* user_data) { return connection_of(user_data).on_data_chunk(stream_id, view(data, length)); });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
          return connection_of(user_data).on_frame(*frame);
        });
    nghttp2_session_callbacks_set_on_frame_send_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
          return connection_of(user_data).on_frame_sent(*frame);
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
          return connection_of(user_data).on_stream_close(stream_id);
        });
    return std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>(cbs);
  }();
  return shared.get();
}

const nghttp2_option* session_options() {
  static const std::unique_ptr<nghttp2_option, OptionDeleter> shared = [] {
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Window goes back only for what the body budget covers (see on_data_chunk).
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_stream_reset_rate_limit(option, 2 * static_cast<std::uint64_t>(kResetBurst),
                                               2 * static_cast<std::uint64_t>(kResetRate));
    return std::unique_ptr<nghttp2_option, OptionDeleter>(option);
  }();
  return shared.get();
}

}  // namespace

void start_http2(const ConnectionEnv& env, AcceptedSocket socket, std::string received) {
  auto strand = asio::make_strand(env.runtime->io());
  auto connection = std::make_shared<Http2Connection>(env, strand, std::move(socket.peer_address));
  connection->begin(socket, std::move(received));
}

}  // namespace tavo_embedderd::http::detail
