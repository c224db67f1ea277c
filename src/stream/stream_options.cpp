// The checks of a stream's options before anything is made: a refused
// open changes nothing. The defaults kzStreamInitOptions writes are beside
// that export, in stream_exports.cpp.
#include <zmq.h>

#include <climits>
#include <cstring>

#include "stream_state.h"

namespace kzstream {
namespace {

bool validKeyText(const char *key) { return key && std::strlen(key) == KZ_STREAM_CURVE_KEY_TEXT; }

bool startsWith(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

DmStatus checkShape(const char *endpoint, const KzStreamOptions *options) {
  if (options->structSize < sizeof(KzStreamOptions)) return KZ_STREAM_ERR_BAD_OPTION;
  if (options->role != KZ_STREAM_SENDER && options->role != KZ_STREAM_RECEIVER)
    return KZ_STREAM_ERR_BAD_OPTION;
  if (options->pattern != KZ_STREAM_PUSH_PULL && options->pattern != KZ_STREAM_PUB_SUB)
    return KZ_STREAM_ERR_BAD_OPTION;
  if ((options->flags & ~(KZ_STREAM_BIND | KZ_STREAM_ALLOW_RESIZE)) != 0 || options->reserved != 0)
    return KZ_STREAM_ERR_BAD_OPTION;
  if (options->highWaterMark < 1 || options->highWaterMark > static_cast<uint32_t>(INT_MAX))
    return KZ_STREAM_ERR_BAD_OPTION;
  if (options->maxBufferBytes < 1 || options->maxBufferBytes > UINT32_MAX)
    return KZ_STREAM_ERR_BAD_OPTION;
  if (!startsWith(endpoint, "tcp://") && !startsWith(endpoint, "ipc://") &&
      !startsWith(endpoint, "inproc://"))
    return KZ_STREAM_ERR_BAD_OPTION;
  return DM_OK;
}

// A server gives its secret key and may list the clients it admits; a
// client gives the server's public key and its own pair; never both.
DmStatus checkCurve(const char *endpoint, const KzStreamOptions *options) {
  const bool server = options->curveServerSecretKey != nullptr;
  const bool client = options->curveServerPublicKey || options->curveClientPublicKey ||
                      options->curveClientSecretKey;
  if (server && client) return KZ_STREAM_ERR_SECURITY;
  if (!server && (options->curveAllowedClients || options->curveAllowedClientCount))
    return KZ_STREAM_ERR_SECURITY;
  if (!server && !client) return DM_OK;
  // inproc carries no security mechanism of its own worth the name.
  if (startsWith(endpoint, "inproc://") || !zmq_has("curve")) return KZ_STREAM_ERR_SECURITY;
  if (server) {
    if (!validKeyText(options->curveServerSecretKey)) return KZ_STREAM_ERR_SECURITY;
    if (options->curveAllowedClientCount && !options->curveAllowedClients)
      return KZ_STREAM_ERR_SECURITY;
    for (uint32_t index = 0; index < options->curveAllowedClientCount; ++index) {
      const char *key = options->curveAllowedClients[index];
      uint8_t raw[32];
      if (!validKeyText(key) || !zmq_z85_decode(raw, key)) return KZ_STREAM_ERR_SECURITY;
    }
    return DM_OK;
  }
  if (!validKeyText(options->curveServerPublicKey) ||
      !validKeyText(options->curveClientSecretKey) ||
      (options->curveClientPublicKey && !validKeyText(options->curveClientPublicKey)))
    return KZ_STREAM_ERR_SECURITY;
  return DM_OK;
}

}  // namespace

DmStatus checkOptions(const char *endpoint, const KzStreamOptions *options) {
  if (DmStatus status = checkShape(endpoint, options); status != DM_OK) return status;
  return checkCurve(endpoint, options);
}

}  // namespace kzstream
