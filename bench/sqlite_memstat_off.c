/* Preloaded into the agent by scripts/bench.sh for one variant of the concurrency step:
 * turns off the SQLite library's memory statistics before the driver first uses it. With
 * them on (the library's default) every allocation of the library takes one process-wide
 * mutex, and concurrent SQLite queries queue on it; this shows what the agent itself does
 * with several SQLite streams. Not part of any program of the product. */
#include <dlfcn.h>

typedef int (*config_fn)(int, ...);

__attribute__((constructor)) static void memstat_off(void) {
    void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!library) return;
    config_fn config = (config_fn)dlsym(library, "sqlite3_config");
    if (config) config(9 /* SQLITE_CONFIG_MEMSTATUS */, 0);
}
