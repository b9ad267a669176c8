# Writes the build stamp source: always rewritten, so its time is new.
file(READ ${IN} content)
file(WRITE ${OUT} "${content}")
