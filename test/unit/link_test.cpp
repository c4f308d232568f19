// The link's protocol, held to its properties: every state and event
// has its steps (the build fails where one has none: the switches below
// and next_link's have no default), every state reaches closed, and each
// state is entered and left only as the protocol has it.
#include "exchange/link.h"

#include "unit.h"

#include <stdio.h>

using namespace supstat;

namespace {

using A = LinkAction;
using E = LinkEvent;
using L = Link;

// Whether `state` is one of Link's: a switch without a default, so that a
// state added is one more here, or the build fails.
bool is_state(Link state)
{
    switch (state) {
    case L::closed:
    case L::connected:
    case L::attaching:
    case L::attached:
    case L::checking:
    case L::lost:
        return true;
    }
    return false;
}

bool is_event(LinkEvent event)
{
    switch (event) {
    case E::opened:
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
        return true;
    }
    return false;
}

// Every state and every event, in the order the enums give them.
struct All {
    Link states[32];
    int state_count = 0;
    LinkEvent events[64];
    int event_count = 0;

    All()
    {
        while (state_count < 32 && is_state(static_cast<Link>(state_count))) {
            states[state_count] = static_cast<Link>(state_count);
            ++state_count;
        }
        while (event_count < 64 && is_event(static_cast<LinkEvent>(event_count))) {
            events[event_count] = static_cast<LinkEvent>(event_count);
            ++event_count;
        }
    }
};

void fail_step(const char *file, int line, const char *what, Link state, LinkEvent event, LinkStep step)
{
    char text[128];
    snprintf(text, sizeof text, "%s: state %d, event %d gives state %d, action %d", what, static_cast<int>(state),
             static_cast<int>(event), static_cast<int>(step.next), static_cast<int>(step.action));
    unit::fail(file, line, text);
}

bool sends(LinkAction action)
{
    return action == A::send_attach || action == A::send_check || action == A::resend || action == A::drop_and_attach;
}

bool loses(LinkAction action)
{
    return action == A::lose || action == A::lose_interface;
}

bool releases(LinkAction action)
{
    return action == A::release || action == A::release_quietly;
}

}  // namespace

UNIT_TEST(link, "every state is reached from closed, and reaches closed, releasing exactly where ATTACH was sent")
{
    All all;
    bool reached[32] = {};
    reached[static_cast<int>(L::closed)] = true;
    for (bool grew = true; grew;) {
        grew = false;
        for (int s = 0; s < all.state_count; ++s) {
            if (!reached[s])
                continue;
            for (int e = 0; e < all.event_count; ++e) {
                int next = static_cast<int>(next_link(all.states[s], all.events[e]).next);
                if (!reached[next])
                    grew = reached[next] = true;
            }
        }
    }
    for (int s = 0; s < all.state_count; ++s) {
        Link state = all.states[s];
        if (!CHECK(reached[s]))
            unit::fail(__FILE__, __LINE__, "a state never entered");
        LinkStep step = next_link(state, E::closed);
        CHECK(step.next == L::closed);
        if (state == L::closed)
            CHECK(step.action == A::none);
        else if (!CHECK((step.action == A::release) == attach_sent(state)) || !CHECK(releases(step.action)))
            fail_step(__FILE__, __LINE__, "closing", state, E::closed, step);
    }
}

UNIT_TEST(link, "each state is entered and left only as the protocol has it")
{
    All all;
    for (int s = 0; s < all.state_count; ++s) {
        for (int e = 0; e < all.event_count; ++e) {
            Link state = all.states[s];
            LinkEvent event = all.events[e];
            LinkStep step = next_link(state, event);
            bool moves = step.next != state;
            // attached is entered only on the daemon's OK.
            if (moves && step.next == L::attached && event != E::ok)
                fail_step(__FILE__, __LINE__, "attached without OK", state, event, step);
            // lost is left only when the daemon is found again, or closed.
            if (state == L::lost && moves && event != E::found && event != E::closed)
                fail_step(__FILE__, __LINE__, "lost left", state, event, step);
            // closed is left only by a socket made.
            if (state == L::closed && moves && event != E::opened)
                fail_step(__FILE__, __LINE__, "closed left", state, event, step);
            // lost is entered with the loss told, closed with the release,
            // and nothing else does either.
            if ((moves && step.next == L::lost) != loses(step.action))
                fail_step(__FILE__, __LINE__, "a loss", state, event, step);
            if ((moves && step.next == L::closed) != releases(step.action))
                fail_step(__FILE__, __LINE__, "a release", state, event, step);
            // What sends a request awaits its answer.
            if (sends(step.action) && step.next != L::attaching && step.next != L::checking)
                fail_step(__FILE__, __LINE__, "a request sent", state, event, step);
            // A step that does nothing changes nothing.
            if (step.action == A::none && moves && !(state == L::closed && event == E::opened))
                fail_step(__FILE__, __LINE__, "a move that does nothing", state, event, step);
            // An answer is awaited, or a request sent again, only where
            // one was sent.
            if ((step.action == A::await || step.action == A::resend) && !attach_sent(state))
                fail_step(__FILE__, __LINE__, "awaiting nothing", state, event, step);
        }
    }
}

UNIT_TEST(link, "DETACH is owed only where ATTACH was sent and the daemon not lost since")
{
    CHECK(!attach_sent(L::closed));
    CHECK(!attach_sent(L::connected));
    CHECK(attach_sent(L::attaching));
    CHECK(attach_sent(L::attached));
    CHECK(attach_sent(L::checking));
    CHECK(!attach_sent(L::lost));
}
