// event endpoints: "/event" of the JSON API: clients post events of their
// own (front-end and plugin types), read and delete logged events, and poll
// for new pollable ones.
//
// Contract: the program's route list (src/cmd) adds the routes; handlers
// run on the server's workers, each in its own transaction, and throw their
// failures to the error writer. A background post is stored by a task of
// its own after the answer went out; its failure is only logged.
#pragma once

#include "http/router.h"

namespace vyro::eventapi {

// Adds GET "/event/poll/{fromEventId}", POST "/event", GET and DELETE
// "/event/{eventId}" to the "/api/v1" router.
void RegisterEventRoutes(http::Router& router);

}  // namespace vyro::eventapi
