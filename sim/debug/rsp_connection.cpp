/*
 * Carries GDB packets over TCP for one served client and dismisses the others. Received bytes
 * gather in in_; parse() takes events off its front, so callers see whole verified packets or a
 * lone interrupt byte however the stream was split. The listener keeps refused and finished
 * clients in departures_, each with a deadline, and they advance only when attend_departures()
 * runs. The waiting loops therefore poll those sockets too and wake at least every slice. A closed
 * connection is only marked by closed_, and bytes already buffered are still parsed first.
 */
#include "rsp_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace speedlab::debug {

namespace {

// Upper bound of one poll, so give_up is asked and departure deadlines are checked about five
// times a second on a silent line.
constexpr int kWaitSliceMs = 200;
// How long a client that is turned away or let go is given to speak or to
// read its last reply and close.
constexpr auto kDepartureTime = std::chrono::seconds(1);

std::string peer_of(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// A client's socket as the server wants it.
void set_up_client(int fd)
{
    const int one = 1;
    // Packets are small and answered one by one: no Nagle delay.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Unsigned wrap-around leaves the low eight bits correct, so a long payload needs no care. For
// "OK", 0x4f + 0x4b = 0x9a, and the packet reads $OK#9a.
unsigned packet_checksum(std::string_view payload)
{
    unsigned sum = 0;
    for (const char c : payload) sum += static_cast<unsigned char>(c);
    return sum & 0xFFu;
}

// ---------------------------------------------------------------- listener

RspListener::RspListener(const std::string &host, unsigned port) : host_(host)
{
    if (port > 65535) throw std::runtime_error("--gdb: port " + std::to_string(port) + " is not a TCP port (0..65535)");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        throw std::runtime_error("--gdb: cannot resolve " + host + " to an IPv4 address: " + gai_strerror(rc));
    }
    sockaddr_in address{};
    // The hints allow only AF_INET, so the first result is a sockaddr_in and can be copied whole
    // before the list is freed.
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));

    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) throw std::runtime_error(std::string("--gdb: cannot make a socket: ") + std::strerror(errno));
    // Lets a restarted server bind the same port while connections of the previous run are still
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        throw std::runtime_error("--gdb: cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno) + "; give another port, or 0 for any free one");
    }
    if (::listen(fd_.get(), 1) != 0) {
        throw std::runtime_error(std::string("--gdb: cannot listen: ") + std::strerror(errno));
    }
    // With port 0 the kernel has picked the port at bind, so the real one is read back. host_
    // likewise becomes the numeric address in place of the name given.
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    host_ = text;
}

int RspListener::accept(const std::function<bool()> &give_up)
{
    while (!(give_up && give_up())) {
        // The listening socket must stay in slot 0, which is tested below; the departing clients'
        // sockets follow it only to wake the poll.
        std::vector<pollfd> fds{{fd_.get(), POLLIN, 0}};
        add_poll_fds(fds, false);
        const int r = ::poll(fds.data(), fds.size(), kWaitSliceMs);
        // Runs even after a timeout, as a departure may have reached its deadline without any
        // socket becoming readable.
        attend_departures();
        if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
        OwnedFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) continue;
        set_up_client(client.get());
        // Ownership passes to the caller; without release() the socket would be closed on return.
        return client.release();
    }
    return -1;
}

void RspListener::set_refusal(const std::string &reason, std::function<void(const std::string &peer)> on_refused)
{
    // The "E." prefix marks an error reply whose remainder is text, unlike the numeric "Enn" form.
    refusal_ = "E." + reason;
    on_refused_ = std::move(on_refused);
}

void RspListener::turn_away_newcomers()
{
    for (;;) {
        pollfd p{fd_.get(), POLLIN, 0};
        // A zero timeout asks only whether somebody is queued, so the loop takes all newcomers
        // present and then stops.
        if (::poll(&p, 1, 0) <= 0) break;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0) break;
        set_up_client(fd);
        if (on_refused_) on_refused_(peer_of(address));
        departures_.push_back(
            {std::make_unique<RspConnection>(fd), false, std::chrono::steady_clock::now() + kDepartureTime});
    }
    attend_departures();
}

void RspListener::see_off(std::unique_ptr<RspConnection> client)
{
    if (!client) return;
    // Must follow the client's last reply: nothing more can be sent afterwards, though its bytes
    // are still read and dropped by drain().
    client->shut_down_sending();
    departures_.push_back({std::move(client), true, std::chrono::steady_clock::now() + kDepartureTime});
    attend_departures();
}

void RspListener::add_poll_fds(std::vector<pollfd> &fds, bool with_newcomers) const
{
    if (with_newcomers) fds.push_back({fd_.get(), POLLIN, 0});
    for (const Departure &d : departures_) fds.push_back({d.client->fd(), POLLIN, 0});
}

void RspListener::attend_departures()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = departures_.begin(); it != departures_.end();) {
        Departure &d = *it;
        if (!d.answered) {
            // Turned away: the first packet is answered (and acknowledged)
            // with the refusal, whatever it asked.
            RspConnection::Event event = RspConnection::Event::closed;
            std::string payload;
            // Interrupt bytes are skipped here, since only a packet can be answered. If none is
            // complete yet, the entry stays unanswered and the next call tries again.
            while (d.client->next_now(event, payload) && event != RspConnection::Event::packet) {
            }
            if (event == RspConnection::Event::packet) {
                d.client->send(refusal_);
                d.client->shut_down_sending();
                d.answered = true;
            }
        }
        // drain() may run only after the answer, because it discards input and would otherwise
        // throw away the packet being waited for.
        const bool gone = d.client->closed() || (d.answered && d.client->drain());
        if (gone || now >= d.deadline) {
            // Erasing destroys the connection and with it closes the socket; erase() also gives
            // the iterator to go on from.
            it = departures_.erase(it);
        } else {
            ++it;
        }
    }
}

void RspListener::finish_departures()
{
    while (!departures_.empty()) {
        std::vector<pollfd> fds;
        add_poll_fds(fds, false);
        ::poll(fds.data(), fds.size(), kWaitSliceMs);
        attend_departures();
    }
}

// ---------------------------------------------------------------- connection

bool RspConnection::receive(int timeout_ms)
{
    if (closed_) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        // When the buffer passes 65536 bytes, the newest 32768 are kept.
        in_.append(buf, static_cast<size_t>(n));
        // A client that floods the line while the core runs: what no packet
        // could hold is dropped, oldest first.
        if (in_.size() > 4 * kMaxPacket) in_.erase(0, in_.size() - 2 * kMaxPacket);
        return true;
    }
    // A return of 0 is the peer's orderly close. The three errno values excepted here are passing
    // conditions, so the connection survives them.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
    return false;
}

bool RspConnection::parse(Event &event, std::string &payload)
{
    while (!in_.empty()) {
        const char c = in_[0];
        if (c == '\x03') {
            in_.erase(0, 1);
            event = Event::interrupt;
            return true;
        }
        // The client asks for a repeat, so the last packet goes out again with its framing. With
        // acknowledgements off, or nothing sent yet, the byte falls through and is dropped as
        // noise.
        if (c == '-' && acknowledging_ && !last_sent_.empty()) {
            in_.erase(0, 1);
            write_all(last_sent_);
            continue;
        }
        if (c != '$') {
            // Acknowledgements and noise between packets.
            in_.erase(0, 1);
            continue;
        }
        const size_t hash = in_.find('#', 1);
        if (hash == std::string::npos) {
            // The limit counts the leading '$': 1 + 16384 bytes without a '#' may still become a
            // valid packet, one more cannot.
            if (in_.size() > kMaxPacket + 1) {
                // Too long to be a packet of ours: dropped, and said so.
                in_.clear();
                if (acknowledging_) write_all("-");
            }
            return false;
        }
        // Both checksum digits must be there. In "$OK#9a" the '#' is at index 3, so 6 bytes are
        // needed; until then nothing is consumed.
        if (in_.size() < hash + 3) return false;
        const int hi = hex_digit(in_[hash + 1]), lo = hex_digit(in_[hash + 2]);
        // The sum covers the bytes as sent, and the payload is handed on in that same form, with
        // any binary escapes still in it.
        const bool good =
            hi >= 0 && lo >= 0 &&
            static_cast<unsigned>(hi * 16 + lo) == packet_checksum(std::string_view(in_).substr(1, hash - 1));
        std::string data = in_.substr(1, hash - 1);
        in_.erase(0, hash + 3);
        // A packet that arrived complete in the buffer never met the length check above, so its
        // size is tested here too.
        if (!good || data.size() > kMaxPacket) {
            if (acknowledging_) write_all("-");
            continue;
        }
        if (acknowledging_) write_all("+");
        payload = std::move(data);
        event = Event::packet;
        return true;
    }
    return false;
}

RspConnection::Event RspConnection::next(std::string &payload, const std::function<bool()> &give_up, RspListener *door)
{
    Event event = Event::closed;
    for (;;) {
        // Parsing comes before the closed_ test, so packets sent just before the client went are
        // still delivered one by one.
        if (parse(event, payload)) return event;
        if (closed_ || (give_up && give_up())) return Event::closed;
        if (door == nullptr) {
            receive(kWaitSliceMs);
            continue;
        }
        std::vector<pollfd> fds{{fd_.get(), POLLIN, 0}};
        door->add_poll_fds(fds, true);
        const int r = ::poll(fds.data(), fds.size(), kWaitSliceMs);
        // Any event counts, not just POLLIN: a hang-up or error has to reach recv() for closed_ to
        // be set.
        if (r > 0 && fds[0].revents != 0) receive(0);
        // A newcomer that finds this client gone is the next one.
        if (!closed_) door->turn_away_newcomers();
    }
}

bool RspConnection::next_now(Event &event, std::string &payload)
{
    // Buffered events go first; the socket is read only when they are used up. On false, event is
    // left as the caller set it.
    if (parse(event, payload)) return true;
    while (receive(0)) {
    }
    return parse(event, payload);
}

void RspConnection::shut_down_sending() { ::shutdown(fd_.get(), SHUT_WR); }

bool RspConnection::drain()
{
    while (receive(0)) in_.clear();
    return closed_;
}

bool RspConnection::interrupt_pending()
{
    while (receive(0)) {
    }
    // Only the byte outside a packet is an interrupt.
    for (size_t i = 0; i < in_.size(); ++i) {
        if (in_[i] == '\x03') {
            in_.erase(i, 1);
            return true;
        }
        if (in_[i] == '$') {
            // A 0x03 after '$' may be payload, so an unfinished packet ends the search. A finished
            // one is stepped over: i lands on its last checksum digit and the loop moves past it.
            const size_t hash = in_.find('#', i + 1);
            if (hash == std::string::npos) return false;
            i = hash + 2;
        }
    }
    return false;
}

void RspConnection::write_all(const std::string &bytes)
{
    // A client that stops reading is given a few seconds, then taken for gone.
    constexpr int kPatienceSlices = 15;
    int waited = 0;
    size_t done = 0;
    while (!closed_ && done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a vanished client return an error, which sets closed_,
        // where SIGPIPE would by default end the process.
        const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_.get(), POLLOUT, 0};
            if (::poll(&p, 1, kWaitSliceMs) == 0 && ++waited >= kPatienceSlices) closed_ = true;
        } else {
            closed_ = true;
        }
    }
}

void RspConnection::send(const std::string &payload)
{
    // Room for '#', two hex digits and the terminating zero; the checksum never exceeds 0xff.
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", packet_checksum(payload));
    // Kept whole so that parse() can repeat it when the client answers '-'.
    last_sent_ = "$" + payload + tail;
    write_all(last_sent_);
}

std::string RspConnection::escape_binary(const std::string &data)
{
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        // '#' and '$' would break the framing, '}' is the escape itself, and '*' starts a
        // run-length count in replies. For example '}' (0x7d) becomes "}]", as 0x7d ^ 0x20 = 0x5d.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace speedlab::debug
