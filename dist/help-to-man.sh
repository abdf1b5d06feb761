#!/bin/sh
# Writes a man page for the server, made from its own help text, so the two never differ.
#   help-to-man.sh SERVER-BINARY VERSION > quorvel-server.8
set -eu
binary=$1
version=$2
help=$("$binary" help)
{
  printf '.TH QUORVEL-SERVER 8 "" "quorvel-server %s" "System Administration"\n' "$version"
  printf '.SH NAME\nquorvel-server \\- the server of quorvel, a terminal chat\n'
  printf '.SH SYNOPSIS\n.B quorvel-server\n[\\fIflags\\fR]\n'
  printf '.SH DESCRIPTION\n.nf\n'
  # The help text verbatim; a leading dot or quote and backslashes must not read as troff.
  printf '%s\n' "$help" | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  printf '.fi\n'
  printf '.SH FILES\n.TP\n.I $XDG_CONFIG_HOME/quorvel/server.crt, server.key\n'
  printf 'The self-signed identity (under ~/.config when XDG_CONFIG_HOME is unset; under\n'
  printf '/var/lib/quorvel when run by the quorvel-server systemd unit).\n'
  printf '.SH SEE ALSO\n.BR systemctl (1)\n'
}
