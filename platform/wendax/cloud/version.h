// Version of the client libraries and the inline namespace that carries it,
// so that two incompatible builds can be linked into one program.
#ifndef WENDAX_CLOUD_VERSION_H_
#define WENDAX_CLOUD_VERSION_H_

#define WENDAX_CLOUD_VERSION_MAJOR 3
#define WENDAX_CLOUD_VERSION_MINOR 13

#define WENDAX_CLOUD_NS v3_13

#define WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN inline namespace WENDAX_CLOUD_NS {
#define WENDAX_CLOUD_INLINE_NAMESPACE_END }

#endif  // WENDAX_CLOUD_VERSION_H_
