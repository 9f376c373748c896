#pragma once
// The map routes of the simulator: image upload, sealed description upload with a fresh version,
// and both served back for download.
//
// Options: --map-dir=DIR  the directory named to downloaders as "image_dir" (default "maps");
//          --map-store=DIR where uploads are kept (default: a temporary directory, removed at
//          exit).
// On loopback, POST /sim/map gives the fleet's map a new version, and POST /sim/robots/NAME/map
// gives one robot a map of its own under a new version (until the fleet's map changes); the body
// is the new image, or empty for a generated one.

namespace httplib {
class Server;
}  // namespace httplib

namespace fmssim {

class State;

void registerMapRoutes(httplib::Server& server, State& state);

}  // namespace fmssim
