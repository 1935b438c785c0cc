// vltmsg.dll holds only its message table; nothing in it runs.
