# Sourced by bench/run.sh and tests/run_all.sh, from the project's root: adds
# to `missing` the packages of the delayed link of the side-by-side suite and
# of the programs it runs beside voln (the suite's smoke mode runs them too).
[ -x /usr/bin/vde_switch ] || missing+=(vde-switch)
[ -x /usr/bin/wirefilter ] || missing+=(vde-wirefilter)
[ -x /usr/sbin/ip ] || [ -x /sbin/ip ] || missing+=(iproute2)
[ -x /usr/bin/ping ] || [ -x /bin/ping ] || missing+=(iputils-ping)
[ -x /usr/bin/httrack ] || missing+=(httrack)
[ -x /usr/bin/aria2c ] || missing+=(aria2)
[ -x /usr/bin/lftp ] || missing+=(lftp)
# The site that `python3 bench/delayed.py` crawls.
[ -f /usr/share/doc/python3.11/html/index.html ] || missing+=(python3.11-doc)
