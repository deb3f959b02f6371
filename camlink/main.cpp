// camlink: the camera bridge daemon. Takes no arguments; requests arrive as
// JSON lines on standard input, replies and events leave on standard output.
#include <unistd.h>

#include "camera_platform_gphoto.hpp"
#include "run.hpp"

int main() {
    camlink::EventLoop loop;
    // Deliberately leaked: camera threads may be blocked in the driver when
    // the process ends, and the exit must not wait for them.
    auto* platform = new camlink::GphotoPlatform(loop, camlink::GphotoOptions{});
    int status = camlink::runBridgeProcess(loop, *platform);
    _exit(status);
}
