#pragma once

namespace quorvel::net {

// What net/ needs of Asio beyond its public interface (Socket::adopt, the reading wait and the
// work deferred to its end, the reactor's idle states, a carried loop's watch) comes from one
// of two files, chosen at configure time (QUORVEL_ASIO_INTERNALS): asio_internals.cpp, which
// reaches into the internals of the one Boost version it was written for, or asio_public.cpp,
// which keeps every contract through the public interface at some cost (docs/ARCHITECTURE.md,
// "Asio internals"). True for the first. Tests of what only the internals give skip otherwise.
bool usesAsioInternals();

}  // namespace quorvel::net
