/*
 * Picks the storage backend by its configured name; an unknown name gives nullptr and, where
 * `error` is given, a message, while the chosen backend's opener gets `error` as passed.
 */
#include "server/store/embedded/embedded_store.h"
#include "server/store/shared/shared_store.h"
#include "server/store/store.h"

namespace nimbal::server {

std::unique_ptr<Store> OpenStore(const StoreOptions& options, std::string* error) {
  if (options.backend == "embedded") {
    return EmbeddedStore::Open(options.folder, error, options.read_only);
  }
  if (options.backend == "shared") return shared::OpenSharedStore(options, error);
  if (error) *error = "unknown storage backend \"" + options.backend + "\"";
  return nullptr;
}

}  // namespace nimbal::server
