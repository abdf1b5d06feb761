#!/bin/sh
# Writes a program's man page, made from its own help text, so the two never differ.
#   help-to-man.sh BINARY VERSION > quorvel-server.8   (or > quorvel.1)
# The program is known by the binary's name: quorvel-server or quorvel.
set -eu
binary=$1
version=$2
program=$(basename "$binary")
help=$("$binary" help)
case $program in
  quorvel-server)
    section=8 manual="System Administration" title=QUORVEL-SERVER
    what="the server of quorvel, a terminal chat"
    synopsis='[\fIflags\fR]'
    ;;
  quorvel)
    section=1 manual="User Commands" title=QUORVEL
    what="the terminal client of quorvel, a terminal chat"
    synopsis='[\fIflags\fR] [\fIhost\fR[:\fIport\fR]]'
    ;;
  *)
    echo "help-to-man.sh: no man page for $program" >&2
    exit 2
    ;;
esac
{
  printf '.TH %s %s "" "%s %s" "%s"\n' "$title" "$section" "$program" "$version" "$manual"
  printf '.SH NAME\n%s \\- %s\n' "$program" "$what"
  printf '.SH SYNOPSIS\n.B %s\n%s\n' "$program" "$synopsis"
  printf '.SH DESCRIPTION\n.nf\n'
  # The help text verbatim; a leading dot or quote and backslashes must not read as troff.
  printf '%s\n' "$help" | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  printf '.fi\n'
  case $program in
    quorvel-server)
      printf '.SH FILES\n.TP\n.I $XDG_CONFIG_HOME/quorvel/server.crt, server.key\n'
      printf 'The self-signed identity (under ~/.config when XDG_CONFIG_HOME is unset; under\n'
      printf '/var/lib/quorvel when run by the quorvel-server systemd unit).\n'
      printf '.SH SEE ALSO\n.BR quorvel (1),\n.BR systemctl (1)\n'
      ;;
    quorvel)
      printf '.SH FILES\n.TP\n.I $XDG_CONFIG_HOME/quorvel/known_servers\n'
      printf 'The servers trusted so far, one "host:port SHA256:..." line each (under ~/.config\n'
      printf 'when XDG_CONFIG_HOME is unset).\n'
      printf '.SH SEE ALSO\n.BR quorvel-server (8)\n'
      ;;
  esac
}
