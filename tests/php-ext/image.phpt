--TEST--
vesk.image attaches exactly the given image
--INI--
vesk.install_dir={PWD}/install/empty
vesk.image={PWD}/install/basic/.rules
--FILE--
<?php
ob_start();
phpinfo(INFO_MODULES);
preg_match('/^Storage path => (.*)$/m', ob_get_clean(), $row);
var_dump($row[1] === __DIR__ . "/install/basic/.rules");
var_dump(system("echo vesk-forbidden"));
?>
--EXPECTF--
bool(true)
vesk: rule=1001 action=block description="Forbidden command" function=system script=%simage.php line=6 param="echo vesk-forbidden"

Warning: system(): Call refused by rule 1001 (Forbidden command) in %s on line %d
bool(false)
