#include "toolstart.h"

#include "core/msshortstring.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace tools {

ms::TmsEarlyConnection StartConnection(const CheckArgs& Args, const std::string& Secret,
                                       const ms::TmsWellKnownPorts& Ports) {
    if (Args.OAuth2 && Secret.empty())
        return {};
    // The client's own rules, in the order it applies them: the security moves the default
    // port, the server text (cut as the client cuts it) may name another.
    const std::int16_t port = Ports.For(Args.Security);
    const ms::TmsServerText server = ms::SplitServerText(ms::ShortString(Args.Host).str(), port);
    return ms::TmsEarlyConnection::Start(ms::UnbracketHost(server.Host),
                                         static_cast<std::uint16_t>(server.Port.value_or(port)));
}

namespace {

// The folder of the running executable, with its slash; empty when unknown.
std::string ExecutableFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    const std::string p(path, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

} // namespace

int RunCheckModule(const char* Tool, void* Run) {
    const std::string file = ExecutableFolder() + POSTWATCH_TOOL_MODULE_DIR "/" + Tool + ".so";
    // Never closed: the exit handlers of what it loads (Qt, the TLS library) run from there.
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Entry = int (*)(void*);
    Entry entry = module ? reinterpret_cast<Entry>(::dlsym(module, CheckEntryName)) : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr, "%s: cannot load its check: %s\n", Tool, ::dlerror());
        return 1;
    }
    return entry(Run);
}

} // namespace tools
