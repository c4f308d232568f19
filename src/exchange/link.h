// The link of an attachment to its daemon's event stream (link.cpp): its
// states, what happens to it, and the one function that gives, for a
// state and what happened, the next state and what the attachment does.
// The attachment (attachment.cpp) does it; nothing else sets a state.
#ifndef SUPSTAT_EXCHANGE_LINK_H
#define SUPSTAT_EXCHANGE_LINK_H

namespace supstat {

// What the link sends: to attach, to detach, and to check that it is
// still attached (answered OK, or FAIL once dropped).
extern const char MONITOR_ATTACH[];
extern const char MONITOR_DETACH[];
extern const char MONITOR_CHECK[];

enum class Link {
    closed,     // no socket: no monitor uses it, or it was never opened
    connected,  // the socket is connected to the daemon's; nothing sent yet
    attaching,  // ATTACH sent, its OK awaited
    attached,   // events flow; silent for a while, it is checked
    checking,   // the check sent, its answer awaited
    lost,       // no daemon: the socket is connected to itself meanwhile
};

enum class LinkEvent {
    opened,          // the socket was made, connected to the daemon's
    found,           // lost: the daemon's socket is there again, connected to
    start,           // connected: the monitors are ready for events
    join_failed,     // connected: no monitor could be made to read it
    ok,              // the daemon said OK to the request awaited
    fail,            // the daemon said FAIL to it
    event,           // an event came
    step_due,        // the time of the next step came (attached: the
                     // silence to check; attaching, checking: awaiting)
    resend_due,      // a request waiting for room in the daemon's queue
                     // is to be sent again
    overdue,         // the awaited answer did not come in time
    send_failed,     // the daemon's socket refused a request: it is gone
    process_ended,   // the daemon's process ended
    file_changed,    // the daemon's socket file was removed, moved or changed
    fell_behind,     // a whole call's worth of datagrams waited
    interface_lost,  // another attachment of the interface lost the daemon
    closed,          // the last monitor left, or the state closes
};

enum class LinkAction {
    none,
    drain,            // throw away what was queued before the connect
    send_attach,      // ATTACH, its answer awaited
    send_check,       // the check, its answer awaited
    resend,           // the request that waits for room, once more
    await,            // the next step: the answer's deadline, or the resend
    take_attached,    // watch the daemon, tell the monitors, schedule the check
    schedule_check,   // the next check after a silence
    check_now,        // the check at once
    drop_and_attach,  // tell the monitors events were lost, ATTACH again
    lose,             // the daemon is gone: isolate the socket, tell the monitors
    lose_interface,   // the same for every attachment of the interface
    retry_later,      // look for the daemon again in a while
    release,          // close, after a DETACH where the daemon holds it attached
    release_quietly,  // close, nothing to detach
};

struct LinkStep {
    Link next;
    LinkAction action;
};

// What `event` does to a link in `state`.
LinkStep next_link(Link state, LinkEvent event);

// Whether the daemon holds a link in `state` as attached (or about to
// be): the link is then to DETACH when it closes.
bool attach_sent(Link state);

// The link's times, in milliseconds: how long it may stay silent before
// it is checked (the daemon's end is told by its pidfd where the kernel
// gives one, so that a check is needed only for a daemon that dropped the
// attachment or stopped answering; without a pidfd the check finds a gone
// daemon too), how long a check or an ATTACH may go unanswered, how often
// a request that found the daemon's queue full is tried again, and how
// often a lost daemon is looked for.
struct LinkTiming {
    long check_after_ms;
    long watched_check_after_ms;
    long reply_within_ms;
    long resend_every_ms;
    long retry_every_ms;
};
extern const LinkTiming LINK_TIMING;

}  // namespace supstat

#endif
