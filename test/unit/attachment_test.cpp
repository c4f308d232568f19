// The attachment against a daemon of the test's own (a datagram socket in
// a directory of its own), on a clock the test moves: every step of the
// link, told as a monitor tells it, without waiting for any of its times.
#include "exchange/attachment.h"

#include "exchange/wait.h"

#include "unit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace supstat;

namespace {

// The clock the attachment's times are on.
timespec clock_now = {1000, 0};

timespec test_clock()
{
    return clock_now;
}

void pass_ms(long milliseconds)
{
    clock_now.tv_sec += milliseconds / 1000;
    clock_now.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (clock_now.tv_nsec >= 1000000000L) {
        clock_now.tv_sec += 1;
        clock_now.tv_nsec -= 1000000000L;
    }
}

// The link's times, short: a check after 60 ms of silence (whether the
// kernel gives a pidfd of the daemon's process or not), answers within
// 10 ms, a request that found no room sent again after 5 ms, a lost
// daemon looked for every 20 ms.
const LinkTiming TIMING = {60, 60, 10, 5, 20};

// A daemon of the test's: its socket at DIR/wlan0.
struct TestDaemon {
    char directory[64];
    char path[96];
    int fd;
    sockaddr_un client;
    socklen_t client_length;
    Daemon daemon;

    TestDaemon()
    {
        snprintf(directory, sizeof directory, "/tmp/unit-daemon-XXXXXX");
        if (mkdtemp(directory) == nullptr)
            directory[0] = '\0';
        snprintf(path, sizeof path, "%s/wlan0", directory);
        fd = -1;
        client_length = 0;
        daemon = Daemon{"unit", directory, false, "connect unit fail", nullptr};
        bind_socket();
    }
    ~TestDaemon()
    {
        if (fd >= 0)
            close(fd);
        unlink(path);
        rmdir(directory);
    }

    void bind_socket()
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
        if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            unit::fail(__FILE__, __LINE__, "the test daemon's bind");
    }

    // Stops: the socket and its file go.
    void stop()
    {
        close(fd);
        fd = -1;
        unlink(path);
    }

    // The request the module sent last, or "" where none came.
    const char *request()
    {
        static char text[256];
        client_length = sizeof client;
        ssize_t got =
            recvfrom(fd, text, sizeof text - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&client), &client_length);
        text[got > 0 ? got : 0] = '\0';
        return text;
    }

    void send(const char *text)
    {
        if (sendto(fd, text, strlen(text), 0, reinterpret_cast<const sockaddr *>(&client), client_length) < 0)
            unit::fail(__FILE__, __LINE__, "the test daemon's send", strerror(errno));
    }
};

// What a monitor tells next, as a text: the event's, "DETACHED",
// "ATTACHED", "closed", or "" for nothing.
const char *told(ReaderStorage &reader)
{
    static ReplyBuffer datagram;
    Tell tell = next_of(reader, datagram);
    switch (tell.next) {
    case Next::event:
        return datagram;
    case Next::detached:
        return "DETACHED";
    case Next::attached:
        return "ATTACHED";
    case Next::closed:
        return "closed";
    case Next::none:
        break;
    }
    return "";
}

// Storage is large (the ring): kept out of the stack.
AttachmentStorage attachment;
AttachmentStorage second_attachment;
ReaderStorage reader;
ReaderStorage second_reader;

bool said(const char *expected, const char *actual)
{
    if (strcmp(expected, actual) == 0)
        return true;
    return unit::fail(__FILE__, __LINE__, expected, actual);
}

// An attachment of `daemon`'s wlan0 with one monitor, attached.
bool attached(TestDaemon &daemon)
{
    use_clock(test_clock);
    init_attachment(attachment, "wlan0", daemon.daemon, TIMING);
    if (join(attachment, reader, nullptr) != Setup::ready)
        return unit::fail(__FILE__, __LINE__, "join");
    bool ok = said("ATTACH", daemon.request());
    ok = ok && link_state(attachment) == Link::attaching;
    daemon.send("OK\n");
    ok = said("", told(reader)) && ok;
    return ok && link_state(attachment) == Link::attached;
}

}  // namespace

UNIT_TEST(attachment, "attached, events are told in order; a silence is checked; DETACH when the monitor leaves")
{
    TestDaemon daemon;
    REQUIRE(attached(daemon));
    CHECK(reader_fd(reader) >= 0);
    daemon.send("<3>CTRL-EVENT-ONE");
    daemon.send("<2>CTRL-EVENT-TWO");
    said("<3>CTRL-EVENT-ONE", told(reader));
    said("<2>CTRL-EVENT-TWO", told(reader));
    said("", told(reader));
    // Checked after 60 ms of silence.
    pass_ms(59);
    said("", told(reader));
    said("", daemon.request());
    pass_ms(1);
    said("", told(reader));
    said("LEVEL 3", daemon.request());
    CHECK(link_state(attachment) == Link::checking);
    daemon.send("OK\n");
    said("", told(reader));
    CHECK(link_state(attachment) == Link::attached);
    // An event puts the check off.
    pass_ms(40);
    daemon.send("<3>CTRL-EVENT-THREE");
    said("<3>CTRL-EVENT-THREE", told(reader));
    pass_ms(40);
    said("", told(reader));
    said("", daemon.request());
    leave(reader);
    said("DETACH", daemon.request());
    CHECK(link_state(attachment) == Link::closed);
    said("closed", told(reader));
    use_clock(nullptr);
}

UNIT_TEST(attachment, "a check unanswered loses the daemon, told once; it is looked for again and attached anew")
{
    TestDaemon daemon;
    REQUIRE(attached(daemon));
    pass_ms(60);
    said("", told(reader));
    said("LEVEL 3", daemon.request());
    pass_ms(10);
    said("DETACHED", told(reader));
    said("", told(reader));
    CHECK(link_state(attachment) == Link::lost);
    // Looked for every 20 ms: found, ATTACH again.
    pass_ms(19);
    said("", told(reader));
    said("", daemon.request());
    pass_ms(1);
    said("", told(reader));
    said("ATTACH", daemon.request());
    daemon.send("OK\n");
    said("ATTACHED", told(reader));
    CHECK(link_state(attachment) == Link::attached);
    leave(reader);
    use_clock(nullptr);
}

UNIT_TEST(attachment, "FAIL to a check (dropped) tells the loss and attaches again at once")
{
    TestDaemon daemon;
    REQUIRE(attached(daemon));
    pass_ms(60);
    said("", told(reader));
    said("LEVEL 3", daemon.request());
    daemon.send("FAIL\n");
    said("DETACHED", told(reader));
    said("ATTACH", daemon.request());
    CHECK(link_state(attachment) == Link::attaching);
    daemon.send("OK\n");
    said("ATTACHED", told(reader));
    leave(reader);
    use_clock(nullptr);
}

UNIT_TEST(attachment, "ATTACH unanswered is a loss; a daemon gone is looked for until its socket is back")
{
    TestDaemon daemon;
    use_clock(test_clock);
    init_attachment(attachment, "wlan0", daemon.daemon, TIMING);
    REQUIRE(join(attachment, reader, nullptr) == Setup::ready);
    said("ATTACH", daemon.request());
    pass_ms(10);
    said("DETACHED", told(reader));
    CHECK(link_state(attachment) == Link::lost);
    daemon.stop();
    for (int i = 0; i < 3; ++i) {
        pass_ms(20);
        said("", told(reader));
        CHECK(link_state(attachment) == Link::lost);
    }
    daemon.bind_socket();
    pass_ms(20);
    said("", told(reader));
    said("ATTACH", daemon.request());
    daemon.send("OK\n");
    said("ATTACHED", told(reader));
    leave(reader);
    said("DETACH", daemon.request());
    use_clock(nullptr);
}

UNIT_TEST(attachment, "the daemon's socket file removed: checked at once, and lost when the check finds nobody")
{
    TestDaemon daemon;
    REQUIRE(attached(daemon));
    unlink(daemon.path);
    said("", told(reader));
    CHECK(link_state(attachment) == Link::checking);
    said("LEVEL 3", daemon.request());
    pass_ms(10);
    said("DETACHED", told(reader));
    leave(reader);
    use_clock(nullptr);
}

UNIT_TEST(attachment, "a monitor behind the ring is told of the loss and the new attachment, then reads on")
{
    TestDaemon daemon;
    REQUIRE(attached(daemon));
    init_reader(second_reader);
    REQUIRE(join(attachment, second_reader, nullptr) == Setup::ready);
    // 100 events of 1,000 bytes: more than the ring's 64 KiB, read by the
    // first monitor alone.
    static char event[1001];
    for (int i = 0; i < 100; ++i) {
        memset(event, 'e', 1000);
        snprintf(event, sizeof event, "<3>EVENT-%03d ", i);
        event[strlen(event)] = 'e';
        event[1000] = '\0';
        daemon.send(event);
        char expected[16];
        snprintf(expected, sizeof expected, "<3>EVENT-%03d", i);
        const char *text = told(reader);
        if (!CHECK(strncmp(expected, text, strlen(expected)) == 0))
            break;
    }
    said("DETACHED", told(second_reader));
    said("ATTACHED", told(second_reader));
    const char *oldest = told(second_reader);
    CHECK(strncmp("<3>EVENT-", oldest, 9) == 0 && strncmp("<3>EVENT-000", oldest, 12) != 0);
    leave(second_reader);
    leave(reader);
    use_clock(nullptr);
}

UNIT_TEST(attachment, "a second attachment of the interface is checked by the first; the first's leaving hands it on")
{
    TestDaemon daemon;
    REQUIRE(attached(daemon));
    init_attachment(second_attachment, "wlan0", daemon.daemon, TIMING);
    init_reader(second_reader);
    REQUIRE(join(second_attachment, second_reader, &attachment) == Setup::ready);
    said("ATTACH", daemon.request());
    daemon.send("OK\n");
    said("", told(second_reader));
    CHECK(link_state(second_attachment) == Link::attached);
    // Only the first checks: one LEVEL 3, from its socket.
    pass_ms(60);
    said("", told(second_reader));
    said("LEVEL 3", daemon.request());
    said("", daemon.request());
    CHECK(link_state(attachment) == Link::checking);
    CHECK(link_state(second_attachment) == Link::attached);
    // Unanswered: every attachment of the interface loses the daemon.
    pass_ms(10);
    said("DETACHED", told(second_reader));
    CHECK(link_state(attachment) == Link::lost);
    CHECK(link_state(second_attachment) == Link::lost);
    said("DETACHED", told(reader));
    leave(reader);
    leave(second_reader);
    use_clock(nullptr);
}

namespace {

// A second attachment of `daemon`'s wlan0 beside the first (attached),
// with a monitor of its own: attached too, checked by the first.
bool both_attached(TestDaemon &daemon)
{
    if (!attached(daemon))
        return false;
    init_attachment(second_attachment, "wlan0", daemon.daemon, TIMING);
    init_reader(second_reader);
    if (join(second_attachment, second_reader, &attachment) != Setup::ready)
        return unit::fail(__FILE__, __LINE__, "the second join");
    bool ok = said("ATTACH", daemon.request());
    daemon.send("OK\n");
    ok = said("", told(second_reader)) && ok;
    return ok && link_state(second_attachment) == Link::attached;
}

// The second attachment's check, just sent, answered: it is attached
// again; then its monitor leaves, and DETACH goes.
void second_checks(TestDaemon &daemon)
{
    said("LEVEL 3", daemon.request());
    CHECK(link_state(second_attachment) == Link::checking);
    daemon.send("OK\n");
    said("", told(second_reader));
    CHECK(link_state(second_attachment) == Link::attached);
    leave(second_reader);
    said("DETACH", daemon.request());
    use_clock(nullptr);
}

}  // namespace

UNIT_TEST(attachment, "the first leaving while attached hands the check on: the second checks when the first would")
{
    TestDaemon daemon;
    REQUIRE(both_attached(daemon));
    // 40 of the 60 ms of silence gone, the first leaves.
    pass_ms(40);
    said("", told(second_reader));
    leave(reader);
    said("DETACH", daemon.request());
    pass_ms(19);
    said("", told(second_reader));
    said("", daemon.request());
    pass_ms(1);
    said("", told(second_reader));
    second_checks(daemon);
}

UNIT_TEST(attachment, "the first leaving while it checks hands the check on: the second checks at once")
{
    TestDaemon daemon;
    REQUIRE(both_attached(daemon));
    pass_ms(60);
    said("", told(second_reader));
    said("LEVEL 3", daemon.request());
    CHECK(link_state(attachment) == Link::checking);
    leave(reader);
    said("DETACH", daemon.request());
    said("", told(second_reader));
    second_checks(daemon);
}

UNIT_TEST(attachment, "the first leaving while the daemon is lost sends nothing before the second's retry")
{
    TestDaemon daemon;
    REQUIRE(both_attached(daemon));
    pass_ms(60);
    said("", told(second_reader));
    said("LEVEL 3", daemon.request());
    pass_ms(10);
    said("DETACHED", told(second_reader));
    CHECK(link_state(second_attachment) == Link::lost);
    leave(reader);
    said("", daemon.request());
    // Looked for every 20 ms from the loss: nothing sooner.
    pass_ms(19);
    said("", told(second_reader));
    said("", daemon.request());
    pass_ms(1);
    said("", told(second_reader));
    said("ATTACH", daemon.request());
    daemon.send("OK\n");
    said("ATTACHED", told(second_reader));
    leave(second_reader);
    said("DETACH", daemon.request());
    use_clock(nullptr);
}

UNIT_TEST(attachment, "a full attachment takes no more monitors; a closed one does")
{
    TestDaemon daemon;
    use_clock(test_clock);
    init_attachment(attachment, "wlan0", daemon.daemon, TIMING);
    CHECK(takes_monitor(attachment));
    static ReaderStorage readers[MONITORS_PER_ATTACHMENT];
    for (auto &each : readers) {
        if (join(attachment, each, nullptr) != Setup::ready) {
            unit::fail(__FILE__, __LINE__, "join");
            break;
        }
    }
    CHECK(!takes_monitor(attachment));
    leave(readers[0]);
    CHECK(takes_monitor(attachment));
    for (auto &each : readers)
        leave(each);
    CHECK(link_state(attachment) == Link::closed);
    CHECK(takes_monitor(attachment));
    use_clock(nullptr);
}

UNIT_TEST(attachment, "no daemon: nothing is left open, and the monitor is closed")
{
    TestDaemon daemon;
    daemon.stop();
    init_attachment(attachment, "wlan0", daemon.daemon, TIMING);
    CHECK(join(attachment, reader, nullptr) == Setup::unreachable);
    CHECK(link_state(attachment) == Link::closed);
    CHECK_EQUAL(-1, reader_fd(reader));
    said("closed", told(reader));
}
