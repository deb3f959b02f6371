#include "run.hpp"

#include <csignal>
#include <thread>

#include "bridge.hpp"
#include "input_reader.hpp"

namespace camlink {

int runBridgeProcess(EventLoop& loop, CameraPlatform& platform, const std::function<void()>& afterStart) {
    // A host that goes away must not kill the bridge mid-transfer through a
    // write to a closed pipe; the write simply fails.
    std::signal(SIGPIPE, SIG_IGN);
    CameraBridge bridge(loop, platform, fdLineSink(1));
    bridge.start();
    if (afterStart) afterStart();
    std::thread reader([&loop, &bridge] {
        readRequests(0, [&loop, &bridge](nlohmann::json request) {
            auto shared = std::make_shared<nlohmann::json>(std::move(request));
            loop.post([&bridge, shared] { bridge.handle(*shared); });
        });
    });
    reader.detach();
    return loop.run();
}

}  // namespace camlink
