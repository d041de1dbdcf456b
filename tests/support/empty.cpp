// Keeps the support library non-empty on platforms without support sources of their own.
namespace {
[[maybe_unused]] int support_library_anchor;
}
