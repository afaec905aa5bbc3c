/*
 * Computes the safety code between this device and a peer from the local end-to-end identity,
 * which is loaded from the client store with the store key; a failed load is returned unchanged.
 */
#include "quorvel/multi_device/safety_code.hpp"

#include <span>

#include "quorvel/crypto/safety_code.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/store/client_store.hpp"

namespace quorvel::multi_device {

Result<std::string> load_peer_safety_code(const api::DeviceApiClient& client,
                                          const Uuid& peer_device_id) {
    store::ClientStore store{client.store_path};
    auto identity = crypto_state::load_e2ee_identity(
        store, crypto::PickleKey(client.e2ee_store_key.data(), crypto::kPickleKeySize));
    if (!identity) return std::move(identity).error();
    return crypto::compute_safety_code(*identity, peer_device_id);
}

}  // namespace quorvel::multi_device
