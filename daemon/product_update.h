// The product's own control operations: the manual update check, and the product update or
// uninstall that runs the installer script detached so that it outlives the daemon it stops.
// A downloaded installer runs only after its Ed25519 signature checked out against the
// configured publisher key.
#pragma once

#include "common/registry_model.h"
#include "daemon/control_request.h"

#include <cstddef>
#include <cstdint>
#include <string>

// "Quern Haven <latest> is available..." or "... is up to date", plus the app-updates tail.
void product_update_check(ControlResult& result);
// "update..." or "uninstall..." operations of the product.
void product_update_or_uninstall(const ControlFields& fields, ControlResult& result);

// The user's state goes with an uninstall only when nothing but the product is registered.
bool product_registry_holds_only_product(const RegistryModel& model);

// The detached signature `signature` (64 bytes) of the exact script bytes, checked against
// `public_key_base64` (the base64 of a 32-byte Ed25519 public key). False with the reason.
bool product_installer_signature_valid(const uint8_t* script, size_t script_length,
                                       const uint8_t* signature, size_t signature_length,
                                       const char* public_key_base64, std::string& why);
