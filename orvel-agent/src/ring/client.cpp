#include "orveld/ring/client.h"

#include "orvel_log/log.h"

namespace orveld::ring::client {

// Until the Wayland client exists, every start takes the no-compositor path.
void run(RequestReceiver requests, EventSender events) {
    (void)events;  // no event is ever sent on this path; the queue stays open until we return
    ORVEL_WARN("orveld::ring::client", "no Wayland compositor; the Actions Ring will not open",
               orvel_log::field("error", "the Wayland client is not built in"));
    while (requests.pop()) {
    }
}

}  // namespace orveld::ring::client
