/*
 * Builds App; db reads config, so config must be declared first.
 */
#include "core/app.h"

namespace halcyra {

App::App(Config cfg) : config(std::move(cfg)), db(config.data_dir / "halcyra.db") {}

}  // namespace halcyra
