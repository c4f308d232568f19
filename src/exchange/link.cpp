// The link's protocol. Every state, and what leads out of it, is here.
#include "exchange/link.h"

namespace supstat {

// LEVEL 3 is the level every monitor is attached at: it changes nothing,
// and both daemons answer it OK only to an attached monitor.
const char MONITOR_ATTACH[] = "ATTACH";
// Only a link for which attach_sent() holds is to send this, and next_link() asks for it through
// the release action.
const char MONITOR_DETACH[] = "DETACH";
const char MONITOR_CHECK[] = "LEVEL 3";

// The values follow the field order of LinkTiming. Ten resend intervals of 100 ms fit into the
// 1000 ms an answer may take, so a queue that is full for a moment need not cost the link.
const LinkTiming LINK_TIMING = {2000, 6000, 1000, 100, 1000};

// Every state lists every event, without a default: a state or event
// added without its steps fails the build (-Wswitch).
LinkStep next_link(Link state, LinkEvent event)
{
    using A = LinkAction;
    using E = LinkEvent;
    // An event that means nothing in a state ends here: a late or repeated one leaves the state
    // alone and asks for no action.
    const LinkStep stay = {state, A::none};
    // Closing is settled before the switch because it works alike from every state; the closed
    // labels below only complete the lists. From checking it gives release, from lost
    // release_quietly, and a second close does nothing.
    if (event == E::closed)
        return state == Link::closed ? stay
                                     : LinkStep{Link::closed, attach_sent(state) ? A::release : A::release_quietly};
    switch (state) {
    case Link::closed:
        switch (event) {
        case E::opened:
            return {Link::connected, A::none};
        case E::found:
        case E::start:
        case E::join_failed:
        case E::ok:
        case E::fail:
        case E::event:
        case E::step_due:
        case E::resend_due:
        case E::overdue:
        case E::send_failed:
        case E::process_ended:
        case E::file_changed:
        case E::fell_behind:
        case E::interface_lost:
        case E::closed:
            return stay;
        }
        break;
    // Opening and attaching are separate steps, so that no event can flow before the monitors are
    // ready. A daemon that ends meanwhile is not acted on here: it shows after start, as
    // send_failed or overdue.
    case Link::connected:
        switch (event) {
        case E::start:
            return {Link::attaching, A::send_attach};
        case E::join_failed:
            return {Link::lost, A::lose};
        case E::opened:
        case E::found:
        case E::ok:
        case E::fail:
        case E::event:
        case E::step_due:
        case E::resend_due:
        case E::overdue:
        case E::send_failed:
        case E::process_ended:
        case E::file_changed:
        case E::fell_behind:
        case E::interface_lost:
        case E::closed:
            return stay;
        }
        break;
    // Only OK completes the attach. A FAIL does not end the wait; without an OK the link is lost
    // when the answer is overdue.
    case Link::attaching:
        switch (event) {
        case E::ok:
            return {Link::attached, A::take_attached};
        // The time that came may be the answer's deadline or a resend, so the state stays and
        // await sorts out which; the outcome returns as overdue or resend_due.
        case E::step_due:
            return {Link::attaching, A::await};
        case E::resend_due:
            return {Link::attaching, A::resend};
        case E::overdue:
        case E::send_failed:
        case E::process_ended:
            return {Link::lost, A::lose};
        case E::opened:
        case E::found:
        case E::start:
        case E::join_failed:
        case E::fail:
        case E::event:
        case E::file_changed:
        case E::fell_behind:
        case E::interface_lost:
        case E::closed:
            return stay;
        }
        break;
    case Link::attached:
        switch (event) {
        // Traffic shows that the attachment lives, so each event puts the check off.
        case E::event:
            return {Link::attached, A::schedule_check};
        case E::step_due:
            return {Link::checking, A::send_check};
        // The state stays attached here: the step to checking is taken on step_due, where the
        // check is sent.
        case E::file_changed:
        case E::fell_behind:
            return {Link::attached, A::check_now};
        // The answer is lose, not lose_interface: interface_lost already comes from another
        // attachment of the interface, and passing it on again would go round in circles.
        case E::process_ended:
        case E::interface_lost:
            return {Link::lost, A::lose};
        case E::opened:
        case E::found:
        case E::start:
        case E::join_failed:
        case E::ok:
        case E::fail:
        case E::resend_due:
        case E::overdue:
        case E::send_failed:
        case E::closed:
            return stay;
        }
        break;
    // An event that arrives now does not stand in for the answer; the check still needs its OK or
    // FAIL.
    case Link::checking:
        switch (event) {
        case E::ok:
            return {Link::attached, A::schedule_check};
        case E::fail:
            // Dropped (it read too slowly): events were missed.
            return {Link::attaching, A::drop_and_attach};
        case E::step_due:
            return {Link::checking, A::await};
        case E::resend_due:
            return {Link::checking, A::resend};
        case E::overdue:
        case E::send_failed:
            // The daemon stopped answering: the interface's every link
            // is lost with it.
            return {Link::lost, A::lose_interface};
        case E::process_ended:
        case E::interface_lost:
            return {Link::lost, A::lose};
        case E::opened:
        case E::found:
        case E::start:
        case E::join_failed:
        case E::event:
        case E::file_changed:
        case E::fell_behind:
        case E::closed:
            return stay;
        }
        break;
    case Link::lost:
        switch (event) {
        // A daemon found again leads to connected, not straight to attaching, so a return takes
        // the same path as a first opening: found, start, ok.
        case E::found:
            return {Link::connected, A::drain};
        case E::step_due:
            return {Link::lost, A::retry_later};
        case E::opened:
        case E::start:
        case E::join_failed:
        case E::ok:
        case E::fail:
        case E::event:
        case E::resend_due:
        case E::overdue:
        case E::send_failed:
        case E::process_ended:
        case E::file_changed:
        case E::fell_behind:
        case E::interface_lost:
        case E::closed:
            return stay;
        }
        break;
    }
    // Every inner case returns, so this is reached only with a value outside the enumerations.
    return stay;
}

// True from the moment ATTACH is sent, not from its OK: the daemon may have taken the request
// while the answer is still on its way, and would otherwise keep a closed socket on its list.
bool attach_sent(Link state)
{
    switch (state) {
    case Link::attaching:
    case Link::attached:
    case Link::checking:
        return true;
    case Link::closed:
    case Link::connected:
    case Link::lost:
        return false;
    }
    return false;
}

}  // namespace supstat
