corvalent_app(varnock DEPS corvalent_elfkit)
