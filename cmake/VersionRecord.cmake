# quillon_version_record(<target>): embeds the project's version record in <target>.
function(quillon_version_record target)
endfunction()
