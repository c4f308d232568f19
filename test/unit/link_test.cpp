// The link's protocol: every state, and what each event does to it.
#include "exchange/link.h"

#include "unit.h"

#include <stdio.h>

using namespace supstat;

namespace {

using A = LinkAction;
using E = LinkEvent;
using L = Link;

struct Row {
    Link state;
    LinkEvent event;
    Link next;
    LinkAction action;
};

// Every step that changes a state or does something; any other pair
// leaves the link as it is and does nothing.
const Row STEPS[] = {
    {L::closed,    E::opened,         L::connected, A::none           },
    {L::connected, E::start,          L::attaching, A::send_attach    },
    {L::connected, E::join_failed,    L::lost,      A::lose           },
    {L::connected, E::closed,         L::closed,    A::release_quietly},
    {L::attaching, E::ok,             L::attached,  A::take_attached  },
    {L::attaching, E::step_due,       L::attaching, A::await          },
    {L::attaching, E::resend_due,     L::attaching, A::resend         },
    {L::attaching, E::overdue,        L::lost,      A::lose           },
    {L::attaching, E::send_failed,    L::lost,      A::lose           },
    {L::attaching, E::process_ended,  L::lost,      A::lose           },
    {L::attaching, E::closed,         L::closed,    A::release        },
    {L::attached,  E::event,          L::attached,  A::schedule_check },
    {L::attached,  E::step_due,       L::checking,  A::send_check     },
    {L::attached,  E::file_changed,   L::attached,  A::check_now      },
    {L::attached,  E::fell_behind,    L::attached,  A::check_now      },
    {L::attached,  E::process_ended,  L::lost,      A::lose           },
    {L::attached,  E::interface_lost, L::lost,      A::lose           },
    {L::attached,  E::closed,         L::closed,    A::release        },
    {L::checking,  E::ok,             L::attached,  A::schedule_check },
    {L::checking,  E::fail,           L::attaching, A::drop_and_attach},
    {L::checking,  E::step_due,       L::checking,  A::await          },
    {L::checking,  E::resend_due,     L::checking,  A::resend         },
    {L::checking,  E::overdue,        L::lost,      A::lose_interface },
    {L::checking,  E::send_failed,    L::lost,      A::lose_interface },
    {L::checking,  E::process_ended,  L::lost,      A::lose           },
    {L::checking,  E::interface_lost, L::lost,      A::lose           },
    {L::checking,  E::closed,         L::closed,    A::release        },
    {L::lost,      E::found,          L::connected, A::drain          },
    {L::lost,      E::step_due,       L::lost,      A::retry_later    },
    {L::lost,      E::closed,         L::closed,    A::release_quietly},
};

const Link STATES[] = {L::closed, L::connected, L::attaching, L::attached, L::checking, L::lost};
const LinkEvent EVENTS[] = {E::opened,       E::found,       E::start,          E::join_failed,
                            E::ok,           E::fail,        E::event,          E::step_due,
                            E::resend_due,   E::overdue,     E::send_failed,    E::process_ended,
                            E::file_changed, E::fell_behind, E::interface_lost, E::closed};

const Row *step_of(Link state, LinkEvent event)
{
    for (const Row &row : STEPS)
        if (row.state == state && row.event == event)
            return &row;
    return nullptr;
}

}  // namespace

UNIT_TEST(link, "each state goes where the protocol says for each event, and nowhere else")
{
    int pairs = 0;
    for (Link state : STATES) {
        for (LinkEvent event : EVENTS) {
            ++pairs;
            LinkStep step = next_link(state, event);
            const Row *row = step_of(state, event);
            Link next = row != nullptr ? row->next : state;
            LinkAction action = row != nullptr ? row->action : A::none;
            if (step.next != next || step.action != action) {
                char what[64];
                snprintf(what, sizeof what, "state %d, event %d: state %d, action %d", static_cast<int>(state),
                         static_cast<int>(event), static_cast<int>(step.next), static_cast<int>(step.action));
                unit::fail(__FILE__, __LINE__, what);
            }
        }
    }
    CHECK_EQUAL(6 * 16, pairs);
}

UNIT_TEST(link, "a closed link is left as it is; closing is one step from every other state")
{
    for (LinkEvent event : EVENTS) {
        if (event == E::opened)
            continue;
        LinkStep step = next_link(L::closed, event);
        CHECK(step.next == L::closed);
        CHECK(step.action == A::none);
    }
    for (Link state : STATES) {
        LinkStep step = next_link(state, E::closed);
        CHECK(step.next == L::closed);
        CHECK((step.action == A::release) == attach_sent(state));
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
